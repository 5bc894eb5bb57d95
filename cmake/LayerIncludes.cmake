# tb_layer_includes(<target> <folder>): <target> and what links it see the
# folder traybridge/<folder> by its name ("support/ModalBox.h"), through a
# folder of the build that holds a link to it and nothing else. A library sees
# only its own folder and those of the libraries it links, so an include that
# points up the layers does not compile.
function(tb_layer_includes target folder)
    set(root ${CMAKE_BINARY_DIR}/layers/${target})
    file(MAKE_DIRECTORY ${root})
    file(REMOVE ${root}/${folder})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/traybridge/${folder} ${root}/${folder} SYMBOLIC)
    target_include_directories(${target} PUBLIC ${root})
endfunction()
