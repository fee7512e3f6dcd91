#pragma once
// The snapshot's last two members: the desktop font ("desktop_typography") and the
// desktop cursor ("desktop_cursor") as the appearance file sets them, what is
// installed, and the state of each synchronisation target.
#include "base/json.h"
#include "desktop/cursor_sync.h"
#include "desktop/toolkit_sync.h"
#include "store/config_files.h"

namespace operations {

// The targets come from `applied` when the font sync has just run, else from a
// read-only inspection. Outside tools that are missing only shorten the lists.
void writeDesktopTypography(lm::json::Writer& w, const ConfigDocument::ConfigFiles& files,
                            const toolkit_sync::Report* applied, toolkit_sync::Shell shell);
// The live cursor is asked for once, whether or not a report is given.
void writeDesktopCursor(lm::json::Writer& w, const ConfigDocument::ConfigFiles& files,
                        const cursor_sync::Report* applied);

}  // namespace operations
