/*
 * Checks resolve_sync_spec: an asset with no drift handlers gives the spec-not-defined error
 * naming the asset, and with several handlers the first handler's sync spec wins.
 */
#include <gtest/gtest.h>

#include "runtime/sync/spec.hpp"

namespace sync_spec_test {

using namespace tarv::sync;
using tarv::kind::SyncSpec;
using tarv::kind::SyncStep;

namespace {

SyncSpec spec_running(const std::string& program) {
  SyncStep run{tarv::kind::StepType::Command, {program, "--go"}, {{"K", "v"}}};
  // The same step serves as run and post, with no pre, so handlers differ only by program name.
  return SyncSpec{std::nullopt, run, run};
}

}  // namespace

TEST(SyncResolveSpec, TakesTheFirstDriftHandlersSync) {
  tarv::compile::CompiledAsset asset;
  asset.metadata.name = "orders";
  auto none = resolve_sync_spec(asset);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "sync spec not defined for asset 'orders'");

  tarv::compile::ResolvedOnDriftEntry first, second;
  first.sync = spec_running("first");
  second.sync = spec_running("second");
  asset.spec.on_drift = {first, second};
  auto got = resolve_sync_spec(asset);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, first.sync);
}

}  // namespace sync_spec_test
