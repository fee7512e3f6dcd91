#pragma once
// The "preview-features" command: asks the compositor which display preview features
// it offers (no token), or for the evidence it holds about one preview (a token).
#include <string>
#include <string_view>

#include "base/result.h"

namespace operations {

// Appends {"ok":true,"protocol":1,"preview_features"|"preview_evidence":<result>} to
// `out`. Fails with UnsupportedPreviewFeaturePolicy when the compositor's hello did not
// announce the feature policy, and with the compositor client's errors otherwise.
lm::Status previewFeatures(std::string_view token, std::string& out);

}  // namespace operations
