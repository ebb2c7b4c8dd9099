#include "udisksopen.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>

#include "helpers.h"
#include "libsystemd.h"
#include "printable.h"
#include "stopsignals.h"
#include "terminalagent.h"

namespace quillfen {
namespace {

// Loaded by openThroughUdisks before anything here runs.
const Libsystemd& sd() {
    return *libsystemd();
}

constexpr const char* kService = "org.freedesktop.UDisks2";
constexpr const char* kManagerPath = "/org/freedesktop/UDisks2/Manager";
constexpr const char* kNotAuthorizedCanObtain =
    "org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain";

struct BusCloser {
    void operator()(sd_bus* bus) const { sd().sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd().sd_bus_message_unref(message); }
};
struct SlotUnref {
    void operator()(sd_bus_slot* slot) const { sd().sd_bus_slot_unref(slot); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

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
    bool notAuthorized() const {
        return error_.name != nullptr &&
               std::string_view(error_.name)
                   .starts_with("org.freedesktop.UDisks2.Error.NotAuthorized");
    }

private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

struct PendingReply {
    Message reply;
    bool arrived = false;
};

int keepReply(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/) {
    auto* pending = static_cast<PendingReply*>(userdata);
    pending->reply.reset(sd().sd_bus_message_ref(message));
    pending->arrived = true;
    return 0;
}

// Sleeps until the bus has something to do, its next timeout, or a stop signal, which
// waitMask lets in for the sleep alone.
int waitForBus(sd_bus* bus, const sigset_t* waitMask) {
    const int fd = sd().sd_bus_get_fd(bus);
    if (fd < 0) {
        return fd;
    }
    const int events = sd().sd_bus_get_events(bus);
    if (events < 0) {
        return events;
    }
    std::uint64_t until = 0;  // microseconds of CLOCK_MONOTONIC
    if (const int result = sd().sd_bus_get_timeout(bus, &until); result < 0) {
        return result;
    }
    timespec left{};
    const bool timed = until != UINT64_MAX;
    if (timed) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const std::uint64_t nowMicroseconds =
            static_cast<std::uint64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
        const std::uint64_t wait = until > nowMicroseconds ? until - nowMicroseconds : 0;
        left.tv_sec = static_cast<time_t>(wait / 1000000);
        left.tv_nsec = static_cast<long>(wait % 1000000 * 1000);
    }
    pollfd watched{fd, static_cast<short>(events), 0};
    return ::ppoll(&watched, 1, timed ? &left : nullptr, waitMask) < 0 ? -errno : 0;
}

// sd_bus_call, but a stop signal ends the wait for the reply whenever it comes: sd_bus_call
// misses one that comes after the call was sent and before it sleeps, and would then wait
// for the answer to a password question that the user meant to abandon. -EINTR then.
int callAndWait(sd_bus* bus, sd_bus_message* call, std::uint64_t timeoutMicroseconds,
                sd_bus_error* error, Message* reply) {
    const SignalBlock held(SignalBlock::Held::StopSignals);
    PendingReply pending;
    sd_bus_slot* rawSlot = nullptr;
    int result =
        sd().sd_bus_call_async(bus, &rawSlot, call, keepReply, &pending, timeoutMicroseconds);
    const Slot slot(rawSlot);
    while (result >= 0 && !pending.arrived) {
        result = sd().sd_bus_process(bus, nullptr);
        if (result != 0) {
            continue;  // something was done, and more may be ready; or a failure
        }
        if (interruptSignal() != 0) {
            return -EINTR;
        }
        result = waitForBus(bus, held.waitMask());
        if (result == -EINTR) {
            result = 0;
        }
    }
    if (result < 0) {
        return result;
    }
    // Timeouts and a lost connection come as error replies too.
    if (sd().sd_bus_message_is_method_error(pending.reply.get(), nullptr) > 0) {
        const int copied =
            sd().sd_bus_error_copy(error, sd().sd_bus_message_get_error(pending.reply.get()));
        return copied < 0 ? copied : -EIO;
    }
    *reply = std::move(pending.reply);
    return 1;
}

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
    Message reply;
    result = callAndWait(bus, call.get(), 0, error.get(), &reply);
    if (result < 0) {
        if (error.serviceMissing()) {
            return Result::failure("udisks2 is not running on the system bus");
        }
        return Result::failure("udisks2 did not find it: " + error.text(result));
    }
    const char* object = nullptr;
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
    if (std::string why; libsystemd(&why) == nullptr) {
        return Result::failure("udisks2 cannot be asked without libsystemd: " + why);
    }
    sd_bus* rawBus = nullptr;
    const int opened = sd().sd_bus_open_system(&rawBus);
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
    TerminalAgent agent;
    for (bool agentStarted = false;;) {
        int result = 0;
        const Message call = openDeviceCall(bus.get(), *object.value, access, &result);
        if (result < 0) {
            return Result::failure("cannot ask udisks2: " + errorText(-result));
        }
        BusError error;
        Message reply;
        result = callAndWait(bus.get(), call.get(), kAuthorizationTimeoutSeconds * 1000000,
                             error.get(), &reply);
        if (result >= 0) {
            return descriptorOf(reply.get(), device);
        }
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
