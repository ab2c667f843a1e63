/*
 * Supplies the English texts of the user interface as one shared Strings object. The texts are
 * assigned field by field, grouped by the dialog or panel they belong to, and the tag dialog also
 * receives a two-level list of signal labels built by a helper. Some texts are format patterns
 * rather than plain words, so their conversions must keep matching the values passed to them.
 * Label texts that occur at both levels come from shared constants, which keeps the two levels
 * worded alike.
 */
#include "common/strings.h"

namespace telmora {

namespace {

// These four serve as primary labels and, through dont_know() and other(), as secondary ones, so
// an edit here changes both levels. As pointers to literals they are set before any code runs,
// whatever the order in which source files are initialised.
const char* const kDontKnow = "I don't know";
const char* const kDontKnowDescription = "If you're not sure what this is, choose this option.";
const char* const kOther = "Other";
const char* const kOtherDescription =
    "If you know what this is, but it's not an option above, choose this";

SecondaryLabel dont_know() { return {kDontKnow, kDontKnowDescription}; }
SecondaryLabel other() { return {kOther, kOtherDescription}; }
// The single secondary entry for primary labels that have no finer division, so that their list is
// not empty.
SecondaryLabel not_applicable() { return {"---", "Not applicable"}; }

// Gives six primary labels, each with its own secondary list. The four that name a kind of signal
// open their list with dont_know() and close it with other(), so a user who is unsure, or whose
// case is not listed, still has an entry to pick. Keep that frame when adding a group.
std::vector<PrimaryLabel> make_tag_labels() {
    std::vector<PrimaryLabel> labels;
    std::vector<SecondaryLabel> secondary;

    secondary = {not_applicable()};
    labels.push_back({kDontKnow, kDontKnowDescription, secondary});

    // Assigning the whole list replaces the previous group's entries, so nothing carries over. The
    // assignment has to come before the push_back that uses the list.
    secondary = {dont_know(),
                 {"Earth-based communication", "e.g. cell phone, TV, radio, etc"},
                 {"Earth-based radar", "e.g. weather radar, air traffic control radar, etc"},
                 {"Man-made satellite/spacecraft communication", "e.g. satellite phone, satellite TV, etc"},
                 {"Man-made unintentional interference", "e.g. microwave oven, spark plugs, etc"},
                 other()};
    labels.push_back({"Interference",
                      "Man-made interference, such as cell phone, satellite, or microwave oven signals",
                      secondary});

    secondary = {dont_know(),
                 {"Local Oscillator Spur",
                  "A spike in the middle of a channel, usually caused by the local oscillator"},
                 other()};
    labels.push_back({"Receiver Artifact", "e.g. signal/effects caused by the receiver, not a transmitter",
                      secondary});

    // Adjacent literals are joined with nothing between them, so each piece that continues on the
    // next line ends with its own space; without it two words would run together.
    secondary = {
        dont_know(),
        {"Pulsar",
         "A pulsar is a rapidly rotating neutron star that sends out a narrow beam of radio "
         "emission from its magnetic poles. Because the beam sweeps across space as the star "
         "spins, it is only seen when it happens to point toward Earth, much like the light of a "
         "lighthouse sweeping past a ship, and this is what gives a pulsar its pulsed appearance "
         "in a spectrogram. The period we observe is the star's rotation as seen from our own "
         "vantage point, so it depends on where the observer is and how the observer moves "
         "relative to the star."},
        {"Fast Radio Burst",
         "A fast radio burst is a transient pulse of radio emission that lasts from a fraction of "
         "a millisecond to a few milliseconds. It comes from an astrophysical process that is not "
         "yet understood, often from far outside our galaxy, and although the source is very "
         "energetic, the burst is extremely faint by the time it reaches a telescope on Earth."},
        other()};
    labels.push_back({"Astrophysical", "e.g. pulsar, fast radio burst, etc", secondary});

    secondary = {dont_know(),
                 {"Beacon-like",
                  "A beacon is an intentionally transmitted signal that is meant to be very easy to "
                  "detect. The Arecibo message could be thought of as a beacon."},
                 {"Communications-like", "A signal for communication purposes that we happened to intercept."},
                 {"Radar-like", "A signal to sense an environment, such as radar or lidar."},
                 {"Non-intentional",
                  "A signal that was not intentionally transmitted, but is the byproduct of some other process."},
                 other()};
    labels.push_back({"SETI Candidate", "e.g. Wow! Signal, or other extra-terrestrial technosignature candidate",
                      secondary});

    secondary = {not_applicable()};
    labels.push_back({kOther, kOtherDescription, secondary});

    return labels;
}

}  // namespace

// Each call builds a new object, so a change made through one returned pointer does not show in
// the set from another call.
std::shared_ptr<Strings> make_english_strings() {
    auto s = std::make_shared<Strings>();
    s->explorer_title = "Telmora Explorer";
    s->engine_title = "Telmora Engine";
    s->collections = "Collections";
    s->tags = "Tags";
    s->portal = "Portal";
    s->plus = "+";
    s->how_to_use = "How to use";
    s->about = "About";
    // The two literals form one text of two lines; each ends with its own newline.
    s->about_text =
        "Telmora turns radio-telescope voltage recordings into zoomable spectrogram collections.\n"
        "The engine builds the collections; the explorer browses, listens to and tags them.\n";
    s->configuration = "Configuration";
    s->language = "Language";
    s->log_level = "Log Level";
    s->enable_viewports = "Enable Viewports (experimental)";
    s->enable_dark_mode = "Enable Dark Mode";
    s->font_size = "Font Size";
    s->colormap = "Colormap";
    s->spectrogram_direction = "Spectrogram Direction";
    // The unit is part of the label, here and in the disk space text, so a setting that changes
    // its unit needs its label changed too.
    s->min_audible_freq = "Minimum Audible Frequency (Hz)";
    s->max_audible_freq = "Maximum Audible Frequency (Hz)";
    s->test = "Test";
    s->stop = "Stop";
    s->lets_get_started = "Let's get started!";
    s->local_backends = "Local Backends";
    s->http_backends = "HTTP Backends";
    s->available = "Available";
    s->missing = "Missing";
    s->enabled = "Enabled";
    s->disabled = "Disabled";
    s->memory_limit_method = "Memory Limit Method";
    s->memory_limit = "Memory Limit";
    s->min_disk_space = "Minimum Disk Space (GB)";
    s->enable_raw_processing = "Enable Raw Data Processing By Default";

    s->buttons.add = "Add";
    s->buttons.cancel = "Cancel";
    // `delete` is a C++ keyword and cannot name a member, hence the longer name.
    s->buttons.delete_text = "Delete";
    s->buttons.edit = "Edit";
    s->buttons.ok = "OK";
    s->buttons.next = "Next";
    s->buttons.save = "Save";
    s->buttons.save_as = "Save As";

    s->eula.accept = "Accept";
    s->eula.decline = "Decline";
    s->eula.eula_title = "End User License Agreement";
    s->eula.eula_prompt = "To continue, please accept the EULA detailed below.";

    s->backend_dialog.add_backend = "Add Backend";
    s->backend_dialog.add_new_backend = "Add New Backend";
    s->backend_dialog.backend_login = "Backend Login";

    s->tag_dialog.create_tag = "Create Tag";
    s->tag_dialog.primary_label = "Primary Label";
    s->tag_dialog.secondary_label = "Secondary Label";
    // The labels are built anew for each Strings object, in the order make_tag_labels pushes them.
    s->tag_dialog.tag_labels = make_tag_labels();

    s->listen_to_audio = "Lisen to Audio";

    // The signal texts are printf patterns with one floating-point conversion each, except the
    // centre time. The unit is fixed in the text and nothing here scales the number, so the value
    // must already be in MHz, seconds or dB: 1.5 prints as "Bandwidth: 1.500000 MHz".
    s->signal_info.bandwidth_format = "Bandwidth: %0.6f MHz";
    s->signal_info.center_freq_format = "Center Freq: %0.2f MHz";
    s->signal_info.duration_format = "Duration: %0.2f s";
    // A strftime pattern, unlike its neighbours: 5 March 2024, 07:08:09 gives "Center Time:
    // 2024-03-05 07:08:09". It must not go to printf, where %d reads an int and %S a wide string.
    s->signal_info.center_time_format = "Center Time: %Y-%m-%d %H:%M:%S";
    s->signal_info.min_power_format = "Min Power: %0.2f dB";
    s->signal_info.max_power_format = "Max Power: %0.2f dB";
    return s;
}

std::shared_ptr<Strings> make_strings(std::int32_t /*language*/) { return make_english_strings(); }

}  // namespace telmora
