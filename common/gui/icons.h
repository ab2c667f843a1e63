#pragma once
// Font Awesome 6 glyphs used in labels, as UTF-8 texts of the merged icon fonts
// (solid unless noted). setup merges the range kIconFirst..kIconLast of each icon file.

#include <imgui.h>

namespace telmora::icons {

inline constexpr ImWchar kIconFirst = 0xE005;
inline constexpr ImWchar kIconLast = 0xF8FF;

inline constexpr char link[] = "\xef\x83\x81";                       // U+F0C1 link
inline constexpr char check[] = "\xef\x80\x8c";                      // U+F00C check
inline constexpr char xmark[] = "\xef\x80\x8d";                      // U+F00D xmark
inline constexpr char trash[] = "\xef\x87\xb8";                      // U+F1F8 trash
inline constexpr char lock[] = "\xef\x80\xa3";                       // U+F023 lock
inline constexpr char lock_open[] = "\xef\x8f\x81";                  // U+F3C1 lock-open
inline constexpr char unlock[] = "\xef\x82\x9c";                     // U+F09C unlock
inline constexpr char certificate[] = "\xef\x82\xa3";                // U+F0A3 certificate
inline constexpr char arrow_down[] = "\xef\x81\xa3";                 // U+F063 arrow-down
inline constexpr char arrow_right[] = "\xef\x81\xa1";                // U+F061 arrow-right
inline constexpr char arrow_up[] = "\xef\x81\xa2";                   // U+F062 arrow-up
inline constexpr char arrow_left[] = "\xef\x81\xa0";                 // U+F060 arrow-left
inline constexpr char tag[] = "\xef\x80\xab";                        // U+F02B tag
inline constexpr char thumbs_up[] = "\xef\x85\xa4";                  // U+F164 thumbs-up
inline constexpr char thumbs_down[] = "\xef\x85\xa5";                // U+F165 thumbs-down
inline constexpr char magnifying_glass_plus[] = "\xef\x80\x8e";      // U+F00E magnifying-glass-plus
inline constexpr char magnifying_glass_minus[] = "\xef\x80\x90";     // U+F010 magnifying-glass-minus
inline constexpr char arrows_up_down_left_right[] = "\xef\x81\x87";  // U+F047 arrows-up-down-left-right
inline constexpr char circle_pause[] = "\xef\x8a\x8b";               // U+F28B circle-pause
inline constexpr char minus[] = "\xef\x81\xa8";                      // U+F068 minus
inline constexpr char skull_crossbones[] = "\xef\x9c\x94";           // U+F714 skull-crossbones
inline constexpr char poop[] = "\xef\x98\x99";                       // U+F619 poop
inline constexpr char trophy[] = "\xef\x82\x91";                     // U+F091 trophy
inline constexpr char fire[] = "\xef\x81\xad";                       // U+F06D fire
inline constexpr char fire_extinguisher[] = "\xef\x84\xb4";          // U+F134 fire-extinguisher
inline constexpr char triangle_exclamation[] = "\xef\x81\xb1";       // U+F071 triangle-exclamation
inline constexpr char folder[] = "\xef\x81\xbb";                     // U+F07B folder
inline constexpr char cloud[] = "\xef\x83\x82";                      // U+F0C2 cloud
inline constexpr char server[] = "\xef\x88\xb3";                     // U+F233 server
inline constexpr char dev[] = "\xef\x9b\x8c";                        // U+F6CC dev (brands)

}  // namespace telmora::icons
