// The test build's pages: a page and its script that report to the test through the command
// testkit_report and run what the test hands them.
#pragma once

#include <memory>

#include "desktop/asset_source.h"

namespace desktop::testkit {

std::shared_ptr<const AssetSource> test_pages();

}  // namespace desktop::testkit
