#include "client/overlays/plugin_export_checks.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <typeinfo>

namespace telmora {

namespace {

// Copies `size` bytes from `address` through a pipe: an unmapped address makes the
// write fail with EFAULT where a plain read would end the process.
bool read_memory(const void* address, void* out, std::size_t size) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    const bool ok = ::write(fds[1], address, size) == static_cast<ssize_t>(size) &&
                    ::read(fds[0], out, size) == static_cast<ssize_t>(size);
    ::close(fds[0]);
    ::close(fds[1]);
    return ok;
}

bool read_word(std::uintptr_t address, std::uintptr_t& word) {
    if (address == 0 || address % alignof(std::uintptr_t) != 0) return false;
    return read_memory(reinterpret_cast<const void*>(address), &word, sizeof word);
}

// True when `address` lies in the image of a loaded library or the program.
bool in_loaded_image(std::uintptr_t address) {
    Dl_info info{};
    return ::dladdr(reinterpret_cast<const void*>(address), &info) != 0 && info.dli_fbase != nullptr;
}

}  // namespace

bool is_function_symbol(const void* address) {
    Dl_info info{};
    void* entry = nullptr;
    if (::dladdr1(address, &info, &entry, RTLD_DL_SYMENT) == 0 || entry == nullptr) return false;
    const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
    return ELF64_ST_TYPE(symbol->st_info) == STT_FUNC;
}

bool is_overlay_object(const telmora_plugins::OverlayIface* object) {
    // Itanium C++ layout: the object's first word points into a virtual table, whose
    // word before holds the type_info and the one before that the offset to the
    // most-derived object.
    const auto address = reinterpret_cast<std::uintptr_t>(object);
    std::uintptr_t table = 0;
    if (!read_word(address, table) || !in_loaded_image(table)) return false;
    std::uintptr_t type = 0;
    std::uintptr_t offset_to_top = 0;
    if (!read_word(table - sizeof(std::uintptr_t), type) || !in_loaded_image(type)) return false;
    if (!read_word(table - 2 * sizeof(std::uintptr_t), offset_to_top)) return false;
    std::uintptr_t type_table = 0;
    if (!read_word(type, type_table) || !in_loaded_image(type_table)) return false;
    const auto* dynamic_type = reinterpret_cast<const std::type_info*>(type);
    void* most_derived = reinterpret_cast<void*>(address + offset_to_top);
    void* as_overlay = most_derived;
    // What a `catch (OverlayIface&)` does with a thrown object of the dynamic type.
    if (!typeid(telmora_plugins::OverlayIface).__do_catch(dynamic_type, &as_overlay, 1)) return false;
    return as_overlay == static_cast<const void*>(object);
}

}  // namespace telmora
