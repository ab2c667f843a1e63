/*
 * Builds the attribute map that records a job's progress, with the job's options nested in it as a
 * map of their own. Numbers go in as decimal text, states and stages as their names. The job's
 * collection_id and its metadata, which holds the encryption key, are left out.
 */
#include "server/engine/job_progress_item.h"

#include <fmt/format.h>
#include <fmt/printf.h>

namespace telmora {

namespace {

std::shared_ptr<AttributeValue> s(std::string text) { return make_attribute(AttributeValue::string(std::move(text))); }
// Takes the number already formatted, so the caller decides its digits: a 64-bit count keeps all
// of them instead of being rounded through a double.
std::shared_ptr<AttributeValue> n(std::string text) { return make_attribute(AttributeValue::number(std::move(text))); }
std::shared_ptr<AttributeValue> b(bool value) { return make_attribute(AttributeValue::boolean(value)); }

}  // namespace

AttributeMap job_params_item(const JobParams& job) {
    AttributeList files;
    for (const auto& file : job.files)
        files.push_back(make_attribute(AttributeValue::map(
            AttributeMap{{"download_link", s(file->downlink_link)}, {"md5_sum", s(file->md5_sum)}})));
    // "%f" writes six decimals, so a bin size of 10 is stored as "10.000000".
    return AttributeMap{
        {"files", make_attribute(AttributeValue::list(std::move(files)))},
        {"swap_iq", b(job.swap_iq)},
        {"inv_chan_order", b(job.inv_chan_order)},
        {"enable_iq", b(job.enable_iq)},
        {"download_only", b(job.download_only)},
        {"desired_bin_size", n(fmt::sprintf("%f", static_cast<double>(job.desired_bin_size)))},
        {"force_clean", b(job.force_clean)},
        {"limit_num_ffts", n(fmt::format("{}", job.limit_num_ffts))},
        {"uuid", s(job.uuid)},
    };
}

AttributeMap job_progress_item(const JobProgressSnapshot& snapshot) {
    return AttributeMap{
        {"uuid", s(snapshot.job.uuid)},
        {"job_params", make_attribute(AttributeValue::map(job_params_item(snapshot.job)))},
        {"state", s(state_name(snapshot.state))},
        {"stage", s(stage_name(snapshot.stage))},
        {"error_msg", s(snapshot.error_text)},
        {"start_time", n(fmt::format("{}", snapshot.start_time))},
        {"duration", n(fmt::format("{}", snapshot.duration))},
    };
}

}  // namespace telmora
