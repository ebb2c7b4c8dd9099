/*
 * Opens a card's block device through udisks2 on the system bus, calling sd-bus functions through
 * the loaded libsystemd. openThroughUdisks first loads libsystemd and connects to the system bus.
 * It then asks the udisks2 manager which object stands for the device path, and calls OpenDevice
 * on that object. When the refusal says authorization can be obtained, it starts a polkit agent in
 * this terminal once and asks again. The descriptor in the reply is duplicated and kept only if
 * fstat shows it is the expected block device.
 */
#include "udisksopen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "helpers.h"
#include "libsystemd.h"
#include "printable.h"
#include "terminalagent.h"

namespace quillfen {
namespace {

// Loaded by openThroughUdisks before anything here runs.
const Libsystemd& sd() {
    // Precondition: libsystemd() has already returned non-null. openThroughUdisks checks this
    // before it creates any bus, message or BusError, whose deleters and destructor also come
    // through here.
    return *libsystemd();
}

constexpr const char* kService = "org.freedesktop.UDisks2";
constexpr const char* kManagerPath = "/org/freedesktop/UDisks2/Manager";
constexpr const char* kNotAuthorizedCanObtain =
    "org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain";

// These deleters release the bus and messages on every return path; the bus is flushed before it
// is closed.
struct BusCloser {
    void operator()(sd_bus* bus) const { sd().sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd().sd_bus_message_unref(message); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// Owns the sd_bus_error that one sd_bus_call fills, and frees it on destruction. It is not
// copyable, so the error is freed exactly once; the retry loop makes a fresh one for each call.
class BusError {
public:
    BusError() = default;
    ~BusError() { sd().sd_bus_error_free(&error_); }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;

    sd_bus_error* get() { return &error_; }
    bool is(const char* name) const { return sd().sd_bus_error_has_name(&error_, name) > 0; }
    // The service's own words, or the local error when the call never reached it.
    std::string text(int result) const {
        if (error_.message != nullptr && *error_.message != '\0') {
            return error_.message;
        }
        return errorText(-result);
    }
    bool serviceMissing() const {
        return is("org.freedesktop.DBus.Error.ServiceUnknown") ||
               is("org.freedesktop.DBus.Error.NameHasNoOwner");
    }
    // A prefix match, so NotAuthorizedCanObtain and any other NotAuthorized name count as well.
    bool notAuthorized() const {
        return error_.name != nullptr &&
               std::string_view(error_.name)
                   .starts_with("org.freedesktop.UDisks2.Error.NotAuthorized");
    }

private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// The creation status (a negative errno on failure) goes to *result. When creation fails, the
// returned message may be empty, so callers check *result before using it.
Message newCall(sd_bus* bus, const char* path, const char* interface, const char* method,
                int* result) {
    sd_bus_message* raw = nullptr;
    *result = sd().sd_bus_message_new_method_call(bus, &raw, kService, path, interface, method);
    return Message(raw);
}

// The udisks2 object of the block device at path.
Parsed<std::string> resolveDevice(sd_bus* bus, const std::string& path) {
    using Result = Parsed<std::string>;
    int result = 0;
    Message call =
        newCall(bus, kManagerPath, "org.freedesktop.UDisks2.Manager", "ResolveDevice", &result);
    // Each step runs only after the previous one succeeded, so the first failure's code is the one
    // reported. The first argument is a device spec holding the single entry path → string; the
    // second is an empty options dictionary.
    if (result >= 0) {
        result = sd().sd_bus_message_append(call.get(), "a{sv}", 1, "path", "s", path.c_str());
    }
    if (result >= 0) {
        result = sd().sd_bus_message_append(call.get(), "a{sv}", 0);
    }
    if (result < 0) {
        return Result::failure("cannot ask udisks2: " + errorText(-result));
    }
    BusError error;
    sd_bus_message* rawReply = nullptr;
    // A timeout of 0 means the sd-bus default. The reply is wrapped at once so that it is released
    // on every return.
    result = sd().sd_bus_call(bus, call.get(), 0, error.get(), &rawReply);
    const Message reply(rawReply);
    if (result < 0) {
        if (error.serviceMissing()) {
            return Result::failure("udisks2 is not running on the system bus");
        }
        return Result::failure("udisks2 did not find it: " + error.text(result));
    }
    const char* object = nullptr;
    // The reply is an array of object paths, and only its first element is used. A read that
    // returns 0 means the array is empty, which is reported as an unknown device.
    result = sd().sd_bus_message_enter_container(reply.get(), 'a', "o");
    if (result >= 0) {
        result = sd().sd_bus_message_read(reply.get(), "o", &object);
    }
    if (result <= 0 || object == nullptr) {
        return Result::failure("udisks2 does not know it");
    }
    return Result::success(std::string(object));
}

// OpenDevice on the object: "r" to read; "rw" and O_EXCL to write, which udisks2 takes only
// as an int32 ("flags"): as an int64 or a uint32 it drops it without a word, and the card would
// be written while its file system is mounted.
Message openDeviceCall(sd_bus* bus, const std::string& object, CardAccess access, int* result) {
    const bool write = access == CardAccess::ReadWrite;
    Message call =
        newCall(bus, object.c_str(), "org.freedesktop.UDisks2.Block", "OpenDevice", result);
    // Allowing interactive authorization lets polkit ask for a password instead of refusing
    // outright.
    if (*result >= 0) {
        *result = sd().sd_bus_message_set_allow_interactive_authorization(call.get(), 1);
    }
    if (*result >= 0) {
        *result = sd().sd_bus_message_append(call.get(), "s", write ? "rw" : "r");
    }
    if (*result >= 0) {
        *result = write ? sd().sd_bus_message_append(call.get(), "a{sv}", 1, "flags", "i",
                                                     static_cast<std::int32_t>(O_EXCL))
                        : sd().sd_bus_message_append(call.get(), "a{sv}", 0);
    }
    return call;
}

// The descriptor of OpenDevice's reply, kept only when it is the block device `device`.
Parsed<UniqueFd> descriptorOf(sd_bus_message* reply, dev_t device) {
    using Result = Parsed<UniqueFd>;
    int fd = -1;
    if (sd().sd_bus_message_read(reply, "h", &fd) <= 0) {
        return Result::failure("udisks2 gave no file descriptor");
    }
    // The descriptor belongs to the message; keep a copy of our own.
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!copy.valid()) {
        return Result::failure("cannot keep the descriptor from udisks2: " + errorText(errno));
    }
    struct stat st {};
    // A descriptor for any other device number is closed here rather than returned.
    if (::fstat(copy.get(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device) {
        return Result::failure(
            "udisks2 gave a descriptor that is not this block device; it was not used");
    }
    return Result::success(std::move(copy));
}

// Why OpenDevice was refused.
std::string refusalText(const BusError& error, int result) {
    if (error.serviceMissing()) {
        return "udisks2 is not running on the system bus";
    }
    if (error.notAuthorized()) {
        return "udisks2 was not allowed to open it: " + error.text(result);
    }
    return "udisks2 could not open it: " + error.text(result);
}

}  // namespace

Parsed<UniqueFd> openThroughUdisks(const std::string& devicePath, dev_t device, CardAccess access,
                                   bool announce) {
    using Result = Parsed<UniqueFd>;
    // This has to come first: every sd() call below depends on libsystemd being loaded.
    if (std::string why; libsystemd(&why) == nullptr) {
        return Result::failure("udisks2 cannot be asked without libsystemd: " + why);
    }
    sd_bus* rawBus = nullptr;
    const int opened = sd().sd_bus_open_system(&rawBus);
    // Wrapped before `opened` is checked, so whatever the call returned is released on every path.
    const Bus bus(rawBus);
    if (opened < 0) {
        return Result::failure(
            "the system bus, through which udisks2 is asked, cannot be reached: " +
            errorText(-opened));
    }
    const auto object = resolveDevice(bus.get(), devicePath);
    if (!object) {
        return Result::failure(object.error);
    }
    if (announce) {
        std::printf("Asking udisks2 to open %s; you may be asked for a password.\n",
                    printable(devicePath).c_str());
        std::fflush(stdout);
    }
    // Declared outside the loop, so an agent once started stays alive through the retried call and
    // ends with this function.
    TerminalAgent agent;
    // At most two OpenDevice calls are made: the first one, and one retry after the terminal agent
    // has started.
    for (bool agentStarted = false;;) {
        int result = 0;
        const Message call = openDeviceCall(bus.get(), *object.value, access, &result);
        if (result < 0) {
            return Result::failure("cannot ask udisks2: " + errorText(-result));
        }
        BusError error;
        sd_bus_message* rawReply = nullptr;
        // The timeout is given in microseconds, which leaves time for a person to answer the
        // password prompt.
        result = sd().sd_bus_call(bus.get(), call.get(), kAuthorizationTimeoutSeconds * 1000000,
                                  error.get(), &rawReply);
        const Message reply(rawReply);
        if (result >= 0) {
            return descriptorOf(reply.get(), device);
        }
        // Only NotAuthorizedCanObtain on the first attempt earns a retry; any other error, or a
        // second refusal, is final.
        if (!error.is(kNotAuthorizedCanObtain) || agentStarted) {
            return Result::failure(refusalText(error, result));
        }
        // No agent answered: one in this terminal, and the question once more.
        agentStarted = true;
        std::printf("No polkit agent answered; asking in this terminal.\n");
        std::fflush(stdout);
        if (std::string agentError = agent.start(); !agentError.empty()) {
            return Result::failure("udisks2 was not allowed to open it: " + agentError);
        }
    }
}

}  // namespace quillfen
