/*
 * Looks the id up by comparing it with the kId of each known class, so the ids are not repeated
 * here.
 */
#include "client/frontend/iq_proc_sinks/processor_names.h"

#include "client/frontend/iq_proc_sinks/natural_audio_proc.h"
#include "client/frontend/iq_proc_sinks/noop_file_proc.h"

namespace telmora {

std::string processor_name(const std::string& id) {
    if (id == NaturalAudioProc::kId) return "Natural Audio";
    if (id == NoopFileProc::kId) return "No-op to File";
    return id;
}

}  // namespace telmora
