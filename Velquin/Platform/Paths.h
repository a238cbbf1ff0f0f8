#pragma once

#include <QString>

namespace velquin::paths {

// Every folder Velquin writes to comes from here, so tests can point the XDG variables (and
// VELQUIN_TMPDIR) at a temporary folder.

// $XDG_DATA_HOME, or ~/.local/share: the base that holds "Velquin/...".
QString applicationSupportDirectory();

// applicationSupportDirectory() + "/Velquin".
QString dataDirectory();

// $XDG_CONFIG_HOME/Velquin, or ~/.config/Velquin.
QString configDirectory();

// A per-user temporary folder that nobody else can read or plant files in: $VELQUIN_TMPDIR, else
// $XDG_RUNTIME_DIR/velquin, else <system temp>/velquin-<uid>. Created with mode 0700 when missing;
// an existing folder must belong to us and must not be a link, otherwise an empty string is returned
// and the reason is logged. Meeting audio never lands in a shared folder.
QString privateTemporaryDirectory();

// Creates `path` (and its parents) when missing. Returns false when it cannot.
bool ensureDirectory(const QString& path);

} // namespace velquin::paths
