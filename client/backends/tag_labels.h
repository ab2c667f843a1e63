#pragma once
// The tag-label catalogue of the published configuration (names: common/tag_label_names.h).

#include <vector>

#include "common/strings.h"
#include "common/tag_label_names.h"

namespace telmora {

// The catalogue of the published configuration; empty when none is published.
std::vector<PrimaryLabel> current_tag_labels();

}  // namespace telmora
