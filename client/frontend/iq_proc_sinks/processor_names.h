#pragma once
// The names the raw-data panel lists the processors by, rather than their reverse-domain
// ids.

#include <string>

namespace telmora {

// "Natural Audio", "No-op to File"; a processor the table does not know is listed by its id.
std::string processor_name(const std::string& id);

}  // namespace telmora
