/*
 * Forwards to the four-argument telmora function, qualified because the function of that name here
 * would otherwise hide it.
 */
#include "tests/support/single_local_collection.h"

namespace telmora::test {

SingleLocalCollection load_single_local_collection(const std::string& data_dir, const std::string& name,
                                                   std::chrono::seconds limit) {
    return telmora::load_single_local_collection(data_dir, name, "", limit);
}

}  // namespace telmora::test
