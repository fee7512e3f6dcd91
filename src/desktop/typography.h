#pragma once
// The desktop font as the appearance file holds it. The texts are read without any
// check: the catalog checks the values and toolkit_sync the names.
#include <string_view>

#include "desktop/toolkit_sync.h"
#include "store/config_document.h"
#include "store/config_files.h"

namespace operations {

// The six "desktop.font" fields from their last assignments, else their catalog
// defaults. Texts are unquoted (no escapes processed); a weight or size that is not
// a decimal integer reads as the default (400, 12).
toolkit_sync::FontSpec desktopTypographyFromDocument(const ConfigDocument::Document& document);
// The same from the loaded appearance file.
toolkit_sync::FontSpec desktopTypography(const ConfigDocument::ConfigFiles& files);

// Byte-equal texts and equal numbers.
bool typographySpecsEqual(const toolkit_sync::FontSpec& a, const toolkit_sync::FontSpec& b);

}  // namespace operations
