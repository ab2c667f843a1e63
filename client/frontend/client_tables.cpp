// Inside a backend's tab: its collections and saved tags, where a click loads a
// collection or re-targets its open portal; the "Portals" column with one tab per
// open portal; finished loads turned into portals.

#include <imgui.h>

#include <fmt/format.h>

#include "client/frontend/client.h"
#include "client/portal/texture_upload.h"
#include "common/gui/wrapped_text.h"
#include "common/tag_label_names.h"
#include "common/text_format.h"

namespace telmora {

namespace {

// ImGui finds a popup by its title, so these texts are also ids: the same constant must reach
// IsPopupOpen, OpenPopup and BeginPopupModal.
constexpr const char* kLoadError = "Error loading collection...";
constexpr const char* kPortalError = "Error opening collection...";

const char* yes_no(bool value) { return value ? "Yes" : "No"; }

}  // namespace

// Looks for a portal under the collection's id first and only moves its bounds. Without one the
// backend gets a load order, and the portal appears later, when open_loaded_portals finds the
// finished load in the backend's queue. Callers check first that the backend is not loading.
void Client::request_collection(const std::shared_ptr<BaseBackendClient>& backend, const std::string& collection_id,
                                const PortalBounds& bounds, const char* what) {
    // The shared pointer keeps the portal alive after the lock ends, so request_bounds runs
    // without portals_mutex_ held.
    std::shared_ptr<PortalTab> portal;
    {
        std::lock_guard lock(portals_mutex_);
        auto found = portals_.find(collection_id);
        if (found != portals_.end()) portal = found->second.portal;
    }
    if (portal) {
        logger_->debug("Requesting bounds for portal {}: {}", collection_id, bounds.to_string());
        portal->request_bounds(bounds);
        return;
    }
    logger_->debug("{}", what);
    backend->load_collection(std::make_shared<CollectionROI>(collection_id, bounds));
}

// Draws one row per collection and remembers the clicked one, which is acted on after the table
// has ended. A click asks for the whole collection, while a click in the tags table asks for the
// tag's bounds.
void Client::show_collections_table(const std::shared_ptr<BaseBackendClient>& backend) {
    ImGui::BeginChild(config_->strings->collections.c_str(), ImVec2(0.0f, 400.0f));
    constexpr ImGuiTableFlags kFlags = ImGuiTableFlags_Resizable | ImGuiTableFlags_Reorderable |
                                       ImGuiTableFlags_Hideable | ImGuiTableFlags_Sortable |
                                       ImGuiTableFlags_RowBg | ImGuiTableFlags_ScrollX | ImGuiTableFlags_ScrollY;
    static constexpr const char* kColumns[] = {"ID",
                                               "Object",
                                               "Center Frequency",
                                               "Bandwidth",
                                               "Date",
                                               "Time",
                                               "Duration",
                                               "Audio Enabled",
                                               "IQ Swapped",
                                               "Channels Inverted",
                                               "Frequency Resolution",
                                               "Time Resolution"};
    // BeginTable returns false when nothing of the table is visible; EndTable may then not be
    // called, so it sits inside this block.
    if (ImGui::BeginTable("##collections_table", 12, kFlags)) {
        ImGui::TableSetupScrollFreeze(0, 1);
        for (int column = 0; column < 12; ++column) {
            ImGuiTableColumnFlags flags = ImGuiTableColumnFlags_WidthFixed;
            if (column == 0) flags |= ImGuiTableColumnFlags_DefaultSort;
            ImGui::TableSetupColumn(kColumns[column], flags);
        }
        ImGui::TableHeadersRow();

        // A local copy of the map, with shared pointers as values: the rows stay valid for this
        // frame even when the backend changes its own collections meanwhile.
        const CollectionMap collections = backend->get_collections();
        std::vector<std::shared_ptr<TelCollection>> rows;
        rows.reserve(collections.size());
        // The clipper works with row numbers, so the map's entries are laid out in a vector that
        // can be indexed.
        for (const auto& entry : collections) rows.push_back(entry.second);

        std::shared_ptr<TelCollection> clicked;
        ImGuiListClipper clipper;
        clipper.Begin(static_cast<int>(rows.size()));
        // Only the rows in view are submitted. Work placed in this loop is therefore skipped for
        // rows scrolled out of sight.
        while (clipper.Step()) {
            for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
                const std::shared_ptr<TelCollection>& collection = rows[static_cast<std::size_t>(row)];
                const TMCMetadata& record = *collection->metadata;
                ImGui::TableNextRow();
                ImGui::TableSetColumnIndex(0);
                const std::string basename = collection->get_basename();
                // The first cell's selectable spans all columns, so a click anywhere in the row
                // counts. The basename is also the widget's id and has to differ between rows.
                if (ImGui::Selectable(basename.c_str(), &collection_selected_,
                                      ImGuiSelectableFlags_SpanAllColumns | ImGuiSelectableFlags_AllowDoubleClick)) {
                    clicked = collection;
                }
                ImGui::TableNextColumn();
                ImGui::TextUnformatted(record.description.c_str());
                ImGui::TableNextColumn();
                // Middle of the band in MHz: 101e6 and 103e6 Hz give 102e6, shown as "102.000
                // MHz".
                ImGui::Text("%1.3f MHz", (record.bounds.freq.min + record.bounds.freq.max) / 2.0 * 1e-6);
                ImGui::TableNextColumn();
                ImGui::TextUnformatted(record.bandwidthText.c_str());
                ImGui::TableNextColumn();
                ImGui::TextUnformatted(record.dateText.c_str());
                ImGui::TableNextColumn();
                ImGui::TextUnformatted(record.timeText.c_str());
                ImGui::TableNextColumn();
                ImGui::Text("%1.3f sec", record.bounds.time.max - record.bounds.time.min);
                ImGui::TableNextColumn();
                ImGui::TextUnformatted(yes_no(record.enableIQ));
                ImGui::TableNextColumn();
                ImGui::TextUnformatted(yes_no(record.swapIQ));
                ImGui::TableNextColumn();
                ImGui::TextUnformatted(yes_no(record.invChanOrder));
                ImGui::TableNextColumn();
                // Hertz per tile column: a gridHz of 1,000,000 with a width of 500 gives 2,000 Hz.
                // The test keeps a record with no tile width from dividing by zero; it shows "-".
                const std::string resolution =
                    record.tileSize.width > 0 ? format_frequency(record.gridHz / record.tileSize.width) : "-";
                ImGui::TextUnformatted(resolution.c_str());
                ImGui::TableNextColumn();
                // The same for time: a gridSec of 2 over a height of 400 is shown as "0.005 sec",
                // and a height of zero as "-".
                if (record.tileSize.height > 0) {
                    ImGui::Text("%1.3f sec", record.gridSec / record.tileSize.height);
                } else {
                    ImGui::TextUnformatted("-");
                }
            }
        }
        ImGui::EndTable();

        // Handled after EndTable, so no load starts while rows are still being drawn.
        if (clicked) {
            const std::string basename = clicked->get_basename();
            logger_->debug("Selected collect {}", basename);
            // A click during a running load is dropped with a warning, not queued; the user has to
            // click again.
            if (backend->get_load_state() == BaseBackendClient::kLoading) {
                logger_->warn("Cannot open collection while loading");
            } else {
                // The temporary text lives until the whole call ends, so its c_str() stays valid
                // inside request_collection.
                request_collection(backend, basename, to_portal_bounds(clicked->metadata->bounds),
                                   fmt::format("Creating new portal for collect {}", basename).c_str());
            }
        }
    }
    // EndChild is due whatever BeginChild returned, so it stays outside the table's block.
    ImGui::EndChild();
}

// Lists the tags of all collections of this backend, grouped by collection. As above, the click is
// only remembered in the loop and acted on once the table has ended.
void Client::show_tags_table(const std::shared_ptr<BaseBackendClient>& backend) {
    if (!ImGui::CollapsingHeader(config_->strings->tags.c_str(), ImGuiTreeNodeFlags_DefaultOpen)) return;
    constexpr ImGuiTableFlags kFlags = ImGuiTableFlags_Resizable | ImGuiTableFlags_Reorderable |
                                       ImGuiTableFlags_Hideable | ImGuiTableFlags_Borders | ImGuiTableFlags_ScrollX |
                                       ImGuiTableFlags_ScrollY;
    if (!ImGui::BeginTable("##tags_table", 6, kFlags)) return;
    ImGui::TableSetupScrollFreeze(0, 1);
    // 256 is also the thumbnail's edge and the row's height below; change them together.
    ImGui::TableSetupColumn("Thumbnail", ImGuiTableColumnFlags_WidthFixed, 256.0f);
    ImGui::TableSetupColumn("Collection", ImGuiTableColumnFlags_DefaultHide);
    ImGui::TableSetupColumn("Tag ID", ImGuiTableColumnFlags_DefaultHide);
    ImGui::TableSetupColumn("Primary Label", ImGuiTableColumnFlags_DefaultHide);
    ImGui::TableSetupColumn("Secondary Label", ImGuiTableColumnFlags_DefaultHide);
    ImGui::TableSetupColumn("Description");
    ImGui::TableHeadersRow();

    const Strings& strings = *config_->strings;
    std::shared_ptr<Tag> clicked;
    for (const auto& [collection_id, tags] : backend->get_all_tags()) {
        for (const auto& [tag_id, tag] : tags) {
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(0);
            // Text after "##" is not drawn but still forms the widget's id, so each tag gets its
            // own selectable with no label beside the picture.
            const std::string id = "##" + tag_id;
            if (ImGui::Selectable(id.c_str(), &tag_selected_, ImGuiSelectableFlags_SpanAllColumns,
                                  ImVec2(0.0f, 256.0f))) {
                clicked = tag;
            }
            // Keeps the picture in the selectable's row; without it the picture would start below
            // the 256 pixel row.
            ImGui::SameLine();
            // Has to come before the texture is read, because this call is what gives the tag a
            // chance to get one.
            thumbnails_.ensure(tag, mat_to_texture);
            if (tag->thumbnail_texture != 0) {
                ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(tag->thumbnail_texture)),
                             ImVec2(256.0f, 256.0f), ImVec2(0.0f, 0.0f), ImVec2(1.0f, 1.0f),
                             ImVec4(1.0f, 1.0f, 1.0f, 1.0f));
            } else {
                // Takes the picture's place while there is no texture, so the row keeps its layout
                // when the thumbnail turns up in a later frame.
                ImGui::Dummy(ImVec2(256.0f, 256.0f));
            }
            ImGui::TableNextColumn();
            ImGui::TextUnformatted(collection_id.c_str());
            ImGui::TableNextColumn();
            ImGui::TextUnformatted(tag_id.c_str());
            ImGui::TableNextColumn();
            ImGui::TextUnformatted(primary_label_name(strings, tag->primary_id).c_str());
            ImGui::TableNextColumn();
            // Looked up with both ids, since a secondary label is found under its primary one.
            ImGui::TextUnformatted(secondary_label_name(strings, tag->primary_id, tag->secondary_id).c_str());
            ImGui::TableNextColumn();
            ImGui::PushTextWrapPos(0.0f);
            ImGui::TextUnformatted(tag->description.c_str());
            ImGui::PopTextWrapPos();
        }
    }
    ImGui::EndTable();

    // Beyond this point no ImGui table is open, so the early returns need no matching End call.
    if (!clicked) return;
    logger_->debug("Selected collect {} -> tag {}", clicked->collect_id, clicked->uuid);
    if (backend->get_load_state() == BaseBackendClient::kLoading) {
        logger_->warn("Cannot select tag while loading");
        return;
    }
    // The tag's own bounds go along, so an open portal jumps to the tag and a new one opens on it.
    request_collection(backend, clicked->collect_id, clicked->tag_bounds,
                       fmt::format("Creating new portal for tag {}:{}, bounds {}", clicked->collect_id, clicked->uuid,
                                   clicked->tag_bounds.to_string())
                           .c_str());
}

// Works through the backend's queue of finished loads from the front. A good load becomes a portal
// and a refused one a message for show_portal_error; both leave the queue at once. A failed load
// stays at the front until the user confirms it. The method calls ImGui, so it must run within a
// frame.
void Client::open_loaded_portals(const std::shared_ptr<BaseBackendClient>& backend) {
    std::shared_ptr<CollectionROI> roi;
    while (backend->peek_loaded_roi(roi)) {
        const std::string error = roi->get_error();
        if (!error.empty()) {
            // Reached again in each frame while the error waits, hence the test before opening.
            if (!ImGui::IsPopupOpen(kLoadError)) ImGui::OpenPopup(kLoadError);
            if (ImGui::BeginPopupModal(kLoadError, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
                gui::wrapped_text("Error loading collection: " + error);
                if (ImGui::Button(config_->strings->buttons.ok.c_str())) {
                    // Order matters: the unload still needs the id from roi, then the entry leaves
                    // the queue, so the next frame meets the load behind it and not this error
                    // again.
                    backend->unload_collection(roi->collection_id);
                    backend->pop_loaded_roi();
                    ImGui::CloseCurrentPopup();
                }
                ImGui::EndPopup();
            }
            // Loads behind the failed one wait until it is confirmed; continuing would peek at the
            // same entry forever.
            return;
        }
        std::shared_ptr<TelCollection> collection;
        try {
            // The load can finish and its collection be unloaded before this frame comes round.
            // The lookup then throws, and the entry is dropped without a message to the user.
            collection = backend->get_loaded_collection(roi->collection_id);
        } catch (const std::out_of_range&) {
            logger_->warn("Collection {} was unloaded before its portal opened", roi->collection_id);
            backend->pop_loaded_roi();
            continue;
        }
        const std::string basename = collection->get_basename();
        logger_->debug("Creating portal for {} -> {}", roi->collection_id, basename);
        const auto& size = config_->client.portal.default_size;
        PortalRequest request{collection, backend, size.width, size.height, size.width, size.height, roi->bounds};
        // A record or index the portal refuses must leave the queue, or every later frame
        // would meet it again.
        std::shared_ptr<PortalTab> portal;
        std::string failure;
        try {
            // Without a factory the result is null, which takes the same path as a factory that
            // returns nothing.
            portal = portal_factory_ ? portal_factory_(request) : nullptr;
            if (!portal) failure = "no portal was made";
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown error";
        }
        backend->pop_loaded_roi();
        if (!portal) {
            logger_->error("No portal could be opened for {}: {}", basename, failure);
            // close_portals unloads only collections that have a portal, so this one has to be
            // given back here.
            backend->unload_collection(roi->collection_id);
            portal_errors_.push_back(fmt::format("{}: {}", basename, failure));
            continue;
        }
        // Declared outside the lock's block so that it outlives the lock. For a new key the
        // exchange returns an empty entry and nothing is destroyed.
        PortalEntry replaced;
        {
            std::lock_guard lock(portals_mutex_);
            replaced = std::exchange(portals_[basename], PortalEntry{portal, backend});
        }
        // The replaced portal is destroyed here, outside the portals mutex.
    }
}

// Shows the oldest message only; the others follow one at a time, each after OK has removed the
// one before it.
void Client::show_portal_error() {
    if (portal_errors_.empty()) return;
    if (!ImGui::IsPopupOpen(kPortalError)) {
        // Waits for another modal of the content to close rather than closing it.
        if (ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId)) return;
        ImGui::OpenPopup(kPortalError);
    }
    if (!ImGui::BeginPopupModal(kPortalError, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
    gui::wrapped_text("The collection could not be opened: " + portal_errors_.front());
    if (ImGui::Button(config_->strings->buttons.ok.c_str())) {
        // Erasing shifts the next message to the front, and a later frame opens the popup again
        // for it.
        portal_errors_.erase(portal_errors_.begin());
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

// Draws from a copy of the portal list, gathers the keys of tabs to close, and closes them only
// after the tab bar has ended. portals_mutex_ is thus never held while a portal draws itself.
void Client::show_portals() {
    std::vector<std::pair<std::string, std::shared_ptr<PortalTab>>> open;
    {
        std::lock_guard lock(portals_mutex_);
        for (const auto& [key, entry] : portals_) open.emplace_back(key, entry.portal);
    }
    std::vector<std::string> closing;
    constexpr ImGuiTabBarFlags kFlags = ImGuiTabBarFlags_AutoSelectNewTabs | ImGuiTabBarFlags_TabListPopupButton |
                                        ImGuiTabBarFlags_NoCloseWithMiddleMouseButton |
                                        ImGuiTabBarFlags_FittingPolicyScroll;
    if (ImGui::BeginTabBar("Portals", kFlags)) {
        for (const auto& [key, portal] : open) {
            bool keep = true;
            // ImGui takes the id from "###" onwards, so a portal may change its title without its
            // tab being treated as a new one.
            const std::string label = fmt::format("{}###{}", portal->title(), key);
            if (ImGui::BeginTabItem(label.c_str(), &keep)) {
                // A tab closes in two ways: its close button clears keep, or show returns true.
                if (portal->show(&mouse_)) keep = false;
                ImGui::EndTabItem();
            }
            if (!keep) closing.push_back(key);
        }
        ImGui::EndTabBar();
    }
    // These copies share ownership. Left in place, they would keep a closed portal alive past the
    // reset in close_portals, and its collection would be unloaded under it.
    open.clear();
    close_portals(closing);
    // A press whose view was not drawn this frame (another tab, a closed portal) would
    // otherwise keep every other view from taking the mouse.
    if (mouse_.owner() != 0 && !ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
        mouse_.release();
        mouse_.set_released(false);
        mouse_.set_owner(0);
    }
}

// Takes each entry out of the map under the lock, then destroys the portal and unloads the
// collection with the lock released.
void Client::close_portals(const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
        PortalEntry entry;
        {
            std::lock_guard lock(portals_mutex_);
            auto found = portals_.find(key);
            // A key that is already gone, or listed twice, is passed over, so its collection is
            // not unloaded a second time.
            if (found == portals_.end()) continue;
            entry = std::move(found->second);
            portals_.erase(found);
        }
        // The portal's threads read the collection's tile index: they end before it goes.
        entry.portal.reset();
        logger_->debug("Portal {} closed; unloading the collection from {}", key, entry.backend->name);
        entry.backend->unload_collection(key);
    }
}

// Copies the pointers under the lock and calls the portals without it, so a portal that is slow to
// reload does not block other users of the map.
void Client::reload_portals() {
    std::vector<std::shared_ptr<PortalTab>> open;
    {
        std::lock_guard lock(portals_mutex_);
        for (const auto& entry : portals_) open.push_back(entry.second.portal);
    }
    for (const auto& portal : open) portal->reload_config();
}

}  // namespace telmora
