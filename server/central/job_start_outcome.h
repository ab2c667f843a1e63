#pragma once
// What pressing the job start button did, and the dialog that tells the user.

#include <string>

namespace telmora {

struct JobStartOutcome {
    enum class Kind {
        started,
        backend_missing,  // the active local backend is not enabled
        no_files,         // the next collection is empty
        job_running,      // another job is in progress
        refused,          // the options or the job set-up were refused; `text` says why
    };
    Kind kind = Kind::started;
    std::string text;
};

}  // namespace telmora
