#pragma once

// The warden service's name and its own control codes, shared by procwarden
// and ctlrunner; no platform headers.
constexpr const char* ServiceName = "stable diffusion service";

constexpr unsigned MSG_GUI_UPDATE_STATUS = 144;
constexpr unsigned MSG_GUI_REQUEST_TO_STOP_STABLE_DIFFUSION = 145;
constexpr unsigned MSG_GUI_REQUEST_TO_LAUNCH_STABLE_DIFFUSION = 146;
