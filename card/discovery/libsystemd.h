// libsystemd, loaded only when a run needs it: sd-bus to ask udisks2 for the card, sd-device
// to find a reader's nodes for the grant. A copy of a card that opens directly loads neither,
// nor the libraries that libsystemd itself brings (libgcrypt, liblzma, libzstd, liblz4, libcap).
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-device.h>

#include <string>

namespace quillfen {

// The functions the tools call, each as a pointer of its own declared type.
#define QUILLFEN_LIBSYSTEMD_FUNCTIONS(X)                  \
    X(sd_bus_call_async)                                  \
    X(sd_bus_error_copy)                                  \
    X(sd_bus_error_free)                                  \
    X(sd_bus_error_has_name)                              \
    X(sd_bus_flush_close_unref)                           \
    X(sd_bus_get_events)                                  \
    X(sd_bus_get_fd)                                      \
    X(sd_bus_get_timeout)                                 \
    X(sd_bus_message_append)                              \
    X(sd_bus_message_enter_container)                     \
    X(sd_bus_message_get_error)                           \
    X(sd_bus_message_is_method_error)                     \
    X(sd_bus_message_new_method_call)                     \
    X(sd_bus_message_read)                                \
    X(sd_bus_message_ref)                                 \
    X(sd_bus_message_set_allow_interactive_authorization) \
    X(sd_bus_message_unref)                               \
    X(sd_bus_open_system)                                 \
    X(sd_bus_process)                                     \
    X(sd_bus_slot_unref)                                  \
    X(sd_device_enumerator_add_match_parent)              \
    X(sd_device_enumerator_add_match_subsystem)           \
    X(sd_device_enumerator_get_device_first)              \
    X(sd_device_enumerator_get_device_next)               \
    X(sd_device_enumerator_new)                           \
    X(sd_device_enumerator_unref)                         \
    X(sd_device_get_devname)                              \
    X(sd_device_get_devnum)                               \
    X(sd_device_get_devtype)                              \
    X(sd_device_get_parent_with_subsystem_devtype)        \
    X(sd_device_get_property_value)                       \
    X(sd_device_get_syspath)                              \
    X(sd_device_new_from_devnum)                          \
    X(sd_device_unref)

struct Libsystemd {
// A declarator cannot be put in parentheses.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define QUILLFEN_LIBSYSTEMD_POINTER(name) decltype(&::name) name = nullptr;
    QUILLFEN_LIBSYSTEMD_FUNCTIONS(QUILLFEN_LIBSYSTEMD_POINTER)
#undef QUILLFEN_LIBSYSTEMD_POINTER
};

// The library, loaded on the first call and kept; nullptr when it cannot be loaded, with the
// reason in *why (the loader's own words).
const Libsystemd* libsystemd(std::string* why = nullptr);

}  // namespace quillfen
