#pragma once
// Interface of IQ processors: turn the extracted samples of a region into one kind of
// output. Processors may live in plug-in libraries, so the order of the virtual
// operations is part of the interface and must not change.

#include <atomic>
#include <string>
#include <vector>

#include "client/frontend/iq_proc_sinks/extracted_iq.h"
#include "client/frontend/iq_proc_sinks/iq_proc_outputs.h"

namespace telmora_plugins {

class IQProcIface {
public:
    IQProcIface() = default;
    IQProcIface(const IQProcIface&) = delete;
    IQProcIface& operator=(const IQProcIface&) = delete;

    // Reverse-domain id under "com.telmora.iq_proc."; keys the handler's table and names
    // the settings file.
    virtual const char* id() = 0;
    virtual IQProcOutput output_type() = 0;
    // Tooltip of the processor's entry in the method list.
    virtual std::string description() = 0;
    virtual bool reserved_flag() = 0;
    // Names of the values the processor wants from its host ("collect_id").
    virtual std::vector<std::string> required_fields() = 0;
    virtual void provide_field(const std::string& name, const std::string& value) = 0;
    virtual ~IQProcIface() = default;
    // Called once, after every requested value was provided.
    virtual void start() = 0;
    // Draws the settings inside the handler's settings popup (GUI thread).
    virtual void show_settings() = 0;
    virtual void reload_config(const std::string& path) = 0;
    virtual void reserved_hook() = 0;

    // Each returns an empty text on success, else the failure; an operation the
    // processor does not support returns "not implemented".
    virtual std::string process_file(const ExtractedIQ& extracted, IQChannels& output) = 0;
    virtual std::string process_plot_mat_32fc1(const ExtractedIQ& extracted, PlotMat32FC1Output& output) = 0;
    virtual std::string process_plot_2d_double(const ExtractedIQ& extracted, Plot2DDoubleOutput& output) = 0;
    virtual std::string process_plot_2d_float(const ExtractedIQ& extracted, Plot2DFloatOutput& output) = 0;
    virtual std::string process_audio(const ExtractedIQ& extracted, IQChannels& output) = 0;
    virtual std::string process_none(const ExtractedIQ& extracted) = 0;

    // Set by the processor's GUI code when a setting changes, cleared by the handler's
    // worker after each run; the two run on different threads.
    std::atomic<bool> dirty{false};
};

// Text of the process operations a processor does not support.
inline constexpr const char* kNotImplemented = "not implemented";

}  // namespace telmora_plugins

namespace telmora {
using telmora_plugins::IQProcIface;
using telmora_plugins::kNotImplemented;
}  // namespace telmora
