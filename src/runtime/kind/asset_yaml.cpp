// Reading Asset specs and their drift handlers from YAML trees.
#include "runtime/kind/asset.hpp"

namespace tarv::platform::yaml {

Expected<kind::MergePosition, ReadError> Read<kind::MergePosition>::read(const Node& node,
                                                                         Scalars scalars) {
  // The order here must match MergePosition's enumerators, since the index of the matched name is
  // cast straight to the enum: "afterOrigin", at index 1, becomes AfterOrigin.
  static constexpr std::string_view names[] = {"beforeOrigin", "afterOrigin"};
  auto index = TARV_TRY(read_variant(node, names, scalars));
  return static_cast<kind::MergePosition>(index);
}

Expected<kind::OnDriftEntry, ReadError> Read<kind::OnDriftEntry>::read(const Node& node,
                                                                       Scalars scalars) {
  // `out` starts from the struct's defaults, BeforeOrigin for the position and an empty `with`
  // map, before the keys are read into it; conditions and sync must be present.
  kind::OnDriftEntry out;
  TARV_TRY(Fields(node, "struct OnDriftEntry", scalars)
               .required("conditions", out.conditions)
               .required("sync", out.sync)
               .optional("with", out.with)
               .optional("mergePosition", out.merge_position)
               .read());
  return out;
}

Expected<kind::AssetSpec, ReadError> Read<kind::AssetSpec>::read(const Node& node,
                                                                 Scalars scalars) {
  // Every key is optional here, and autoSync starts as true; empty handler references pass this
  // reader and are refused later by AssetSpec::validate.
  kind::AssetSpec out;
  TARV_TRY(Fields(node, "struct AssetSpec", scalars)
               .optional("tags", out.tags)
               .optional("connection", out.connection)
               .optional("upstreams", out.upstreams)
               .optional("onDrift", out.on_drift)
               .optional("autoSync", out.auto_sync)
               .optional("evaluateCacheTtl", out.evaluate_cache_ttl)
               .optional("modelName", out.model_name)
               .read());
  return out;
}

}  // namespace tarv::platform::yaml
