/*
 * Opens a compositor client and refuses with UnsupportedPreviewFeaturePolicy if its hello
 * announced no preview feature policy. Otherwise it asks for the feature list when the token is
 * empty, or for that token's evidence, and wraps the answer in a versioned object.
 */
#include "runtime/preview_features.h"

#include "base/json.h"
#include "runtime/config_ipc_client.h"

namespace operations {

lm::Status previewFeatures(std::string_view token, std::string& out) {
  ConfigIpcClient::Client client = LM_TRY(ConfigIpcClient::Client::open());
  if (!client.preview_feature_policy) {
    client.close();
    return lm::Error::UnsupportedPreviewFeaturePolicy;
  }
  lm::Result<lm::json::Value> result = lm::Error::Unexpected;
  if (token.empty()) {
    result = client.callValue("display.preview.features", "{}");
  } else {
    std::string params;
    lm::json::Writer(params).beginObject().key("token").string(token).endObject();
    result = client.callValue("display.preview.evidence", params);
  }
  // The client is closed before the result is checked, so a failed call still releases the
  // connection.
  client.close();
  if (!result) return result.error();

  lm::json::Writer w(out);
  w.beginObject();
  w.key("ok").boolean(true);
  w.key("protocol").integer(1);
  w.key(token.empty() ? "preview_features" : "preview_evidence").value(*result);
  w.endObject();
  return {};
}

}  // namespace operations
