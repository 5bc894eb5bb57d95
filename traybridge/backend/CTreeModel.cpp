/*
 * Setter for the not-working flag, kept out of line to log each call.
 */
#include "backend/CTreeModel.h"

#include "support/DebugPrefix.h"

void CTreeModel::setIs_stable_diffusion_not_work(bool value)
{
    TB_TIMED;
    m_is_stable_diffusion_not_work = value;
}
