#pragma once
// Base of IQ sinks: present or store what a processor made. The processing handler calls
// one consume operation per run on its worker thread while the GUI thread draws the
// settings and the output view.

#include <atomic>
#include <cstdint>
#include <string>

#include "client/frontend/iq_proc_sinks/extracted_iq.h"
#include "client/frontend/iq_proc_sinks/iq_proc_outputs.h"
#include "common/portal_bounds.h"

namespace telmora {

class SinkBase {
public:
    SinkBase() = default;
    SinkBase(const SinkBase&) = delete;
    SinkBase& operator=(const SinkBase&) = delete;

    virtual ~SinkBase() = default;
    // Reverse-domain id under "com.telmora.iq_sink."; names the settings file.
    virtual std::string id() = 0;
    // Reads the settings file and keeps the path for later writes.
    virtual void reload_config(const std::string& path) = 0;
    virtual void show_settings() = 0;
    virtual void show_output() = 0;
    // ImGui window flags of the handler's progress popup.
    virtual std::int32_t window_flags() = 0;
    virtual void reserved_hook_a() = 0;
    virtual void reserved_hook_b() = 0;
    virtual void reserved_hook_c() = 0;
    virtual void consume_file(const IQChannels& output, const PortalBounds& region, const std::string& proc_id) = 0;
    virtual void consume_audio(const IQChannels& output, const ExtractedIQ& extracted) = 0;
    virtual void save_config(const std::string& path) = 0;

    // Set when a setting changes (GUI thread), cleared by the handler after each output.
    std::atomic<bool> dirty{false};
};

}  // namespace telmora
