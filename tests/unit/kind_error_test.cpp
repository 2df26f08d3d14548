/*
 * Checks the display text of each KindError constructor: yaml errors get a "failed to parse YAML:
 * " prefix, invalid_spec names the kind, and unsupported_api_version quotes both versions.
 */
#include <gtest/gtest.h>

#include "runtime/kind/error.hpp"

namespace kind_error_test {

using tarv::kind::KindError;

TEST(KindError, DisplaysEachVariant) {
  EXPECT_EQ(KindError::yaml("missing field `kind`").display(),
            "failed to parse YAML: missing field `kind`");
  EXPECT_EQ(KindError::invalid_spec("Sync", "metadata.name must not be empty").display(),
            "invalid spec for kind Sync: metadata.name must not be empty");
  // An empty version is still quoted, so the message shows ''.
  EXPECT_EQ(KindError::unsupported_api_version("", "tarv.dev/v1alpha1").display(),
            "unsupported apiVersion '': expected 'tarv.dev/v1alpha1'");
  // Built from a ReadError, only its message is shown; the field path and position do not appear.
  tarv::platform::yaml::ReadError read{"missing field `run`", "spec", {3, 5}};
  EXPECT_EQ(KindError::yaml(read).display(), "failed to parse YAML: missing field `run`");
}

}  // namespace kind_error_test
