#pragma once
// What this program tells its peers about itself: the version and the capability
// names. The version command and the snapshot publish the same list.
#include <string_view>

namespace operations {

// The capability names, in the order the version and snapshot documents publish them.
inline constexpr std::string_view kCapabilities[] = {
    "schema_fields", "validate", "generation_check", "stdin_requests", "atomic_file_replace",
    "monitor_modes", "monitor_mirroring", "live_outputs", "keybinds", "window_rules",
    "cursor_sync", "typography_sync", "shell_dms", "shell_none", "monitor_scale",
    "display_configuration_v1", "candidate_review_v1", "helper_writer_lock_v1", "apply_result_v1",
    "collection_identity_v1", "display_model_v2", "recoverable_commit_v1", "operation_receipts_v1",
    "candidate_impact_v1", "display_observation_v1", "display_preview_commit_v1",
    "collection_schema_v1", "collection_preconditions_v1", "display_preview_feature_policy_v1",
    "protected_collection_apply_v1", "collection_preconditions_v2",
    "display_declaration_mutations_v1",
};
inline constexpr std::string_view kVersion = "1.0.5";

}  // namespace operations
