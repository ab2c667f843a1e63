/*
 * Plugs a plain copy into the processor interface. output_type announces FILE, so process_file is
 * the one operation that does work, and the others answer with kNotImplemented. There are no
 * settings and no requested values, which leaves start, provide_field and reload_config empty.
 */
#pragma once
// The processor that hands the extracted samples unchanged to the file sink.

#include <memory>

#include <spdlog/logger.h>

#include "client/frontend/iq_proc_sinks/iq_proc_iface.h"

namespace telmora {

class NoopFileProc : public IQProcIface {
public:
    // processor_name compares against this id to find the display text, so it must stay unique
    // among processors.
    static constexpr const char* kId = "com.telmora.iq_proc.noop_file";

    NoopFileProc();

    const char* id() override { return kId; }
    IQProcOutput output_type() override { return IQProcOutput::FILE; }
    std::string description() override { return "Send IQ directly to file"; }
    bool reserved_flag() override { return false; }
    std::vector<std::string> required_fields() override { return {}; }
    void provide_field(const std::string&, const std::string&) override {}
    ~NoopFileProc() override = default;
    void start() override {}
    void show_settings() override;
    void reload_config(const std::string&) override {}
    void reserved_hook() override {}

    std::string process_file(const ExtractedIQ& extracted, IQChannels& output) override;
    // The text is not empty, so a caller that picks an operation not matching output_type sees a
    // failure, not an empty success.
    std::string process_plot_mat_32fc1(const ExtractedIQ&, PlotMat32FC1Output&) override { return kNotImplemented; }
    std::string process_plot_2d_double(const ExtractedIQ&, Plot2DDoubleOutput&) override { return kNotImplemented; }
    std::string process_plot_2d_float(const ExtractedIQ&, Plot2DFloatOutput&) override { return kNotImplemented; }
    std::string process_audio(const ExtractedIQ&, IQChannels&) override { return kNotImplemented; }
    std::string process_none(const ExtractedIQ&) override { return kNotImplemented; }

private:
    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace telmora
