#!/usr/bin/python3
"""volpull.exe, volpush.exe and cardgrant against the real daemons: Debian's dbus-daemon,
systemd-udevd, polkitd, udisksd and pkexec, started by this test.

Needs root; exits 77 (skipped) otherwise. Loop devices stand for card readers: root's own,
mode 0600, each given an ID_SERIAL, an ID_BUS and a /dev/disk/by-id link by a test-only udev
rule matched on its backing file, so that a case can give two devices the same serial. Everything
else happens in a mount and PID namespace of the test's own: /etc is an overlay (the users, the
administrator's polkit rule, fstab, the rules of the grants and of the test go into its upper
layer), polkit's actions are an overlay that holds cardgrant's own actions, /run and /dev are
private (the system bus socket where pkexec looks for it, udev's database and the device nodes
of the test's loop devices only, so that udevd touches no other node), and when the test ends
the kernel ends every process in it. The tools run as ordinary users the test creates; an
administrator it creates, the only administrator polkit knows here whatever the host's groups
hold, answers pkttyagent and pkexec on a pseudo-terminal, as a person would.

Usage: test-card-grant.py VOLPULL VOLPUSH CARDGRANT BREAKIO POLICY BUILD PACKAGE-ROOT
(BREAKIO: the test interposer, which records when a tool looks at the card's locks; POLICY:
cardgrant's pkexec actions, packaging/*.cardgrant.policy.in; BUILD: the build directory, whose
Debian package cpack makes; PACKAGE-ROOT: tests/package-root.sh, which installs it in a
throwaway root)

QUILLFEN_TEST_GRANT_CASES, when set, is a regular expression: only the cases whose names it
matches run, and a run that left any out exits 77 (skipped) unless a case failed.
"""
import fcntl
import io
import json
import os
import pwd
import random
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import traceback

SKIP = 77
VOLUME_SIZE = 409600  # the tools' default
VOLUMES = 40
CARD_SIZE = VOLUMES * VOLUME_SIZE
ADMIN_PASSWORD = "Agree-0nce"
USER, OTHER_USER, ADMIN = "qfcard", "qfother", "qfadmin"
# Users of the attacks: a name and the same name with a dash and more.
DASH_USER, DASHED_USER = "qfa", "qfa-b"
# Each device's own serial; an attack may give one device another's.
SERIALS = {"card": "Quillfen_Test_Card_1", "other": "Quillfen_Test_Card_2",
           "system": "Quillfen_Test_Card_3", "twin": "Quillfen_Test_Card_4",
           "fstab": "Quillfen_Test_Card_5", "parted": "Quillfen_Test_Card_6",
           "spare": "Quillfen_Test_Card_7", "fs": "Quillfen_Test_Card_8"}
# ext2 file systems: the one mounted at /home, the one that fstab names for /home, and a card's.
FILE_SYSTEMS = ("system", "fstab", "fs")
FSTAB_UUID = "5a1d0c2e-7f3b-4e61-9a8d-0c1e2f3a4b5c"
FS_UUID = "6b2e1d3f-8a4c-4f72-8b9e-1d2f3a4b5c6d"  # the card's own file system
# The file system in partition 1 of the partitioned disk: 1 MiB in, as sfdisk puts it.
PARTED_UUID = "7c3f2e4a-9b5d-4a83-9caf-2e3a4b5c6d7e"
PROGRAMS = ["dbus-daemon", "/lib/systemd/systemd-udevd", "/bin/udevadm",
            "/usr/lib/polkit-1/polkitd", "/usr/libexec/udisks2/udisksd", "/usr/bin/pkexec",
            "/usr/bin/pkttyagent", "/bin/setfacl", "/usr/bin/getfacl", "useradd", "chpasswd",
            "losetup", "unshare", "mkfs.ext2", "mount", "sfdisk", "partx", "mkswap", "swapon",
            "swapoff", "cpack", "dpkg"]
QUESTION = b"==== AUTHENTICATING FOR "
# The user who is deleted, and the one who is given its uid.
GONE_USER, NEW_USER = "qfgone", "qfnew"
# A card's mount point that would end the administrator's question and start another.
FORGED_TEXT = "==== AUTHENTICATION COMPLETE ===="
FORGED_MOUNT = "/media/%s/x\n" + FORGED_TEXT + "\x1b[2J"
# A link to /home, which mount follows.
SYSTEM_LINK = "/etc/quillfen-test-home"
# Serials that a udev rule or the question cannot hold as they are.
HOSTILE_SERIALS = ("Quillfen Card 9", "Quillfen*Card", "Quillfen'Card", "Quillfen_K\u00e4rte",
                   ".Quillfen")
# Runs ARGV[3:] as the uid and gid ARGV[1] and ARGV[2], with the groups of that uid's entry.
AS_UID = """import os, pwd, sys
uid, gid = int(sys.argv[1]), int(sys.argv[2])
os.setgroups(os.getgrouplist(pwd.getpwuid(uid).pw_name, gid))
os.setresgid(gid, gid, gid)
os.setresuid(uid, uid, uid)
os.execvp(sys.argv[3], sys.argv[3:])
"""


def log(text):
    print(text, flush=True)


def run(*command, check=True, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if check and result.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(command), result.returncode,
                                                   result.stderr.strip()))
    return result


def random_bytes(size, seed):
    return random.Random(seed).randbytes(size)


def read_range(path, offset, size):
    with open(path, "rb", buffering=0) as f:
        f.seek(offset)
        return f.read(size)


# ----- outside the namespace: the loop devices, attached and always detached ---------------

def outer(paths):
    missing = [p for p in PROGRAMS if shutil.which(p) is None]
    try:
        import pexpect  # noqa: F401
    except ImportError:
        missing.append("python3-pexpect")
    if missing:
        log("FAIL: missing %s; scripts/install-deps test installs them" % ", ".join(missing))
        return 1
    top = tempfile.mkdtemp(prefix="quillfen-grant-")
    os.chmod(top, 0o755)
    loops = {}
    try:
        state = {"top": top, "tools": paths[:4], "policy": paths[4], "loops": loops,
                 "package_root": paths[6]}
        # The package as it ships, for removing it in a throwaway root.
        package_dir = os.path.join(top, "package")
        run("cpack", "-G", "DEB", "--config", os.path.join(paths[5], "CPackConfig.cmake"),
            "-B", package_dir)
        state["deb"] = next(os.path.join(package_dir, name) for name in os.listdir(package_dir)
                            if name.startswith("quillfen_") and name.endswith(".deb"))
        for number, name in enumerate(SERIALS):
            image = os.path.join(top, name + ".img")
            with open(image, "wb") as f:
                f.write(random_bytes(CARD_SIZE, number + 1))
            if name == "fstab":
                run("mkfs.ext2", "-q", "-F", "-U", FSTAB_UUID, image)
            elif name == "fs":
                run("mkfs.ext2", "-q", "-F", "-U", FS_UUID, image)
            elif name in FILE_SYSTEMS:
                run("mkfs.ext2", "-q", "-F", image)
            elif name == "parted":
                run("sfdisk", "-q", image, input="label: dos\n,4MiB\n,4MiB\n")
                run("mkfs.ext2", "-q", "-F", "-U", PARTED_UUID, "-E", "offset=1048576", image,
                    "4M")
        for name in SERIALS:
            image = os.path.join(top, name + ".img")
            loops[name] = run("losetup", "-f", "--show", "-P", image).stdout.strip()
        # A kernel without the partition table's parser makes no partitions: partx adds them.
        parted = os.path.basename(loops["parted"])
        run("partx", "-a", loops["parted"], check=False)
        if not os.path.exists("/sys/block/%s/%sp2" % (parted, parted)):
            raise RuntimeError("%s has no partitions" % loops["parted"])
        with open(os.path.join(top, "state.json"), "w") as f:
            json.dump(state, f)
        # A network namespace of its own: another udevd's broadcasts on the machine would end
        # udevadm's --settle early.
        inner = subprocess.run(["unshare", "--mount", "--pid", "--net", "--fork", "--mount-proc",
                                "--propagation", "private", sys.executable,
                                os.path.abspath(__file__), "--inner",
                                os.path.join(top, "state.json")], timeout=2400)
        return inner.returncode
    finally:
        for loop in loops.values():
            run("losetup", "-d", loop, check=False)
        shutil.rmtree(top, ignore_errors=True)


# ----- inside the namespace -------------------------------------------------------------

class Machine:
    """The private machine: mounts, users, rules and daemons."""

    def __init__(self, state):
        self.top = state["top"]
        self.tools = state["tools"]
        self.policy = state["policy"]
        self.deb = state["deb"]
        self.package_root = state["package_root"]
        self.loops = state["loops"]
        self.daemons = []
        self.nodes = {}  # name -> [disk node, partition nodes...]
        self.serials = dict(SERIALS)
        self.passwords = {ADMIN: ADMIN_PASSWORD}

    def path(self, *parts):
        return os.path.join(self.top, *parts)

    def set_up(self):
        upper, work = self.path("etc-upper"), self.path("etc-work")
        os.makedirs(upper)
        os.makedirs(work)
        run("mount", "-t", "overlay", "overlay", "-o",
            "lowerdir=/etc,upperdir=%s,workdir=%s" % (upper, work), "/etc")
        run("mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/run")
        for directory in ("/run/dbus", "/run/udev", "/run/lock", "/run/mount"):
            os.makedirs(directory)
        self.private_dev()
        # The loop devices look like removable disks, as a card reader does.
        with open(self.path("one"), "w") as f:
            f.write("1\n")
        for loop in self.loops.values():
            run("mount", "--bind", self.path("one"),
                "/sys/block/%s/removable" % os.path.basename(loop))
        # Where a desktop mounts a user's cards, in the namespace only.
        run("mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/media")
        self.tools_copy()
        self.users()
        self.polkit_setup()
        os.symlink("/home", SYSTEM_LINK)
        # A disk that fstab names for /home is the system's own even while it is not mounted.
        with open("/etc/fstab", "a") as f:
            f.write("UUID=%s /home ext2 defaults 0 2\n" % FSTAB_UUID)
        self.test_rules()
        self.start_daemons()
        # The disk with a system mount: /home is one of the system's own.
        run("mount", self.nodes["system"][0], "/home")

    def private_dev(self):
        keep = self.path("pts")
        os.makedirs(keep)
        run("mount", "--bind", "/dev/pts", keep)
        run("mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/dev")
        for name, major, minor in (("null", 1, 3), ("zero", 1, 5), ("full", 1, 7),
                                   ("random", 1, 8), ("urandom", 1, 9), ("tty", 5, 0),
                                   ("ptmx", 5, 2)):
            os.mknod("/dev/" + name, 0o666 | stat.S_IFCHR, os.makedev(major, minor))
            os.chmod("/dev/" + name, 0o666)
        os.makedirs("/dev/pts")
        os.makedirs("/dev/shm")
        run("mount", "--move", keep, "/dev/pts")
        run("mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/dev/shm")
        for link, target in (("fd", "/proc/self/fd"), ("stdin", "fd/0"), ("stdout", "fd/1"),
                             ("stderr", "fd/2")):
            os.symlink(target, "/dev/" + link)
        # Only the test's own devices: root's, 0600.
        for key, loop in self.loops.items():
            name = os.path.basename(loop)
            self.nodes[key] = []
            for sysname in [name] + sorted(p for p in os.listdir("/sys/block/" + name)
                                           if p.startswith(name + "p")):
                sysdir = "/sys/block/%s/%s" % (name, sysname) if sysname != name \
                    else "/sys/block/" + name
                with open(sysdir + "/dev") as f:
                    major, minor = (int(n) for n in f.read().strip().split(":"))
                node = "/dev/" + sysname
                os.mknod(node, 0o600 | stat.S_IFBLK, os.makedev(major, minor))
                self.nodes[key].append(node)

    def tools_copy(self):
        # Where the test users can reach them; cardgrant beside the tools, as installed.
        directory = self.path("tools")
        os.makedirs(directory)
        for source, name in zip(self.tools, ("volpull.exe", "volpush.exe", "cardgrant",
                                             "breakio.so")):
            shutil.copy(source, os.path.join(directory, name))
        self.breakio = os.path.join(directory, "breakio.so")
        self.pull = os.path.join(directory, "volpull.exe")
        self.push = os.path.join(directory, "volpush.exe")
        self.grant_helper = os.path.join(directory, "cardgrant")
        # The real setfacl, for a case that puts a failing one in its place.
        self.real_setfacl = self.path("real-setfacl")
        shutil.copy("/bin/setfacl", self.real_setfacl)

    def polkit_setup(self):
        """cardgrant's actions as the package installs them, and the test's administrator as
        the only administrator: whoever else the host's sudo group holds is not asked for."""
        upper, work = self.path("actions-upper"), self.path("actions-work")
        os.makedirs(upper)
        os.makedirs(work)
        actions = "/usr/share/polkit-1/actions"
        run("mount", "-t", "overlay", "overlay", "-o",
            "lowerdir=%s,upperdir=%s,workdir=%s" % (actions, upper, work), actions)
        with open(self.policy) as f:
            text = f.read().replace("@QUILLFEN_CARDGRANT_PATH@", self.grant_helper)
        with open(os.path.join(actions, "io.github.quillfen.Quillfen.cardgrant.policy"),
                  "w") as f:
            f.write(text)
        os.makedirs("/etc/polkit-1/rules.d", exist_ok=True)
        with open("/etc/polkit-1/rules.d/00-quillfen-test-admin.rules", "w") as f:
            f.write('polkit.addAdminRule(function(action, subject) {\n'
                    '    return ["unix-user:%s"];\n});\n' % ADMIN)

    def users(self):
        self.ids = {}
        for name in (USER, OTHER_USER, ADMIN, DASH_USER, DASHED_USER):
            self.add_user(name)
        # Names that setfacl would read as another user's uid: in decimal and in hex.
        other_uid = self.ids[OTHER_USER][0]
        self.numeric_users = [str(other_uid), "0x%x" % other_uid]
        for name in self.numeric_users:
            self.add_user(name)

    def add_user(self, name, uid=None):
        try:
            pwd.getpwnam(name)
        except KeyError:
            pass
        else:
            raise RuntimeError("the host already has a user %s; the test makes its own" % name)
        home = self.path("home", name)
        run("useradd", "-M", "-d", home, "-s", "/bin/sh", "-U", "-c", "Quillfen test " + name,
            *(["-u", str(uid)] if uid is not None else []), name)
        entry = pwd.getpwnam(name)
        self.ids[name] = (entry.pw_uid, entry.pw_gid)
        os.makedirs(os.path.join(home, ".config", "Quillfen"))
        run("chown", "-R", "%d:%d" % self.ids[name], home)
        self.passwords.setdefault(name, "Own-%s-1" % name)
        run("chpasswd", input="%s:%s\n" % (name, self.passwords[name]))

    def test_rules(self):
        # After 50-udev-default (which would give the disk group access), before
        # 60-persistent-storage (which copies ID_SERIAL and ID_BUS to the partitions).
        lines = []
        for key, serial in self.serials.items():
            lines.append(
                'SUBSYSTEM=="block", ENV{DEVTYPE}=="disk", ATTR{loop/backing_file}=="%s", '
                'ENV{ID_SERIAL}="%s", ENV{ID_SERIAL_SHORT}="%s", ENV{ID_VENDOR}="Quillfen", '
                'ENV{ID_MODEL}="Test_Reader", ENV{ID_BUS}="usb"%s' % (
                    self.path(key + ".img"), serial, serial[-1],
                    # A hostile serial has no link: udev would split or escape it.
                    ', SYMLINK+="disk/by-id/usb-%s"' % serial
                    if re.fullmatch(r"[A-Za-z0-9_-]+", serial) else ""))
        lines.append('SUBSYSTEM=="block", ATTRS{loop/backing_file}=="%s/*.img", MODE="0600", '
                     'GROUP="root"' % self.top)
        with open("/etc/udev/rules.d/55-quillfen-test-readers.rules", "w") as f:
            f.write("\n".join(lines) + "\n")

    def sys_paths(self, keys=None):
        """The sysfs directories of the test's own devices, disks and partitions."""
        paths = []
        for key in keys or self.loops:
            name = os.path.basename(self.loops[key])
            paths.append("/sys/block/" + name)
            paths += ["/sys/block/%s/%s" % (name, p) for p in sorted(os.listdir("/sys/block/" +
                                                                                name))
                      if p.startswith(name + "p")]
        return paths

    def trigger(self, keys=None, action="change"):
        """An event for each of the test's own devices (or these), handled when it returns."""
        run("udevadm", "trigger", "--action=" + action, "--settle", *self.sys_paths(keys))

    def set_serials(self, serials):
        """Gives devices other serials (a twin, a clone); the others keep their own."""
        self.serials = dict(SERIALS, **serials)
        self.test_rules()
        run("udevadm", "control", "--reload")
        self.trigger()

    def start(self, command, **kwargs):
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                   stdout=open(self.path("daemons.log"), "ab"),
                                   stderr=subprocess.STDOUT, **kwargs)
        self.daemons.append(process)
        return process

    def wait_for(self, what, check, seconds=30):
        deadline = time.monotonic() + seconds
        while not check():
            if time.monotonic() > deadline:
                raise RuntimeError("%s did not start; see %s" % (what,
                                                                  self.path("daemons.log")))
            time.sleep(0.1)

    def name_on_bus(self, name):
        return run("dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                   "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                   "string:" + name, check=False).stdout.strip().endswith("true")

    def start_daemons(self):
        self.start(["dbus-daemon", "--system", "--nofork", "--nopidfile"])
        self.wait_for("dbus-daemon", lambda: os.path.exists("/run/dbus/system_bus_socket"))
        self.start(["/lib/systemd/systemd-udevd"])
        self.wait_for("systemd-udevd",
                      lambda: run("udevadm", "control", "--ping", check=False).returncode == 0)
        self.trigger(action="add")
        self.start(["/usr/lib/polkit-1/polkitd", "--no-debug"])
        self.wait_for("polkitd", lambda: self.name_on_bus("org.freedesktop.PolicyKit1"))
        self.start(["/usr/libexec/udisks2/udisksd"])
        self.wait_for("udisksd", lambda: self.name_on_bus("org.freedesktop.UDisks2"))

    def stop_daemons(self):
        for process in reversed(self.daemons):
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    # --- what a case looks at ---

    def by_id(self, key):
        return "/dev/disk/by-id/usb-" + self.serials[key]

    def home(self, user):
        return self.path("home", user)

    def set_card(self, user, key, by_node=False, path=None):
        """card.conf names the card by its by-id link, by its node as /dev/sdX would, or by
        path."""
        config = os.path.join(self.home(user), ".config", "Quillfen", "card.conf")
        with open(config, "w") as f:
            f.write("card = %s\n" % (path or (self.nodes[key][0] if by_node else
                                              self.by_id(key))))
        os.chown(config, *self.ids[user])

    def write_user_file(self, user, name, data):
        path = os.path.join(self.home(user), name)
        with open(path, "wb") as f:
            f.write(data)
        os.chown(path, *self.ids[user])
        return path

    def volume(self, key, number):
        return read_range(self.nodes[key][0], (number - 1) * VOLUME_SIZE, VOLUME_SIZE)

    def grant_files(self):
        return sorted(n for n in os.listdir("/etc/udev/rules.d") if "quillfen-card" in n)

    def grant_file(self, user, key):
        """The path of the one grant file of this user and device's serial, or None."""
        found = [name for name, grant in self.grants_by_file().items()
                 if grant == (self.ids[user][0], self.serials[key])]
        return "/etc/udev/rules.d/" + found[0] if len(found) == 1 else None

    def grants_by_file(self):
        """Each grant file's (uid, serial), read from its rule and comments whatever its name:
        the uid as "uid N" or "uid=N", the serial from ENV{ID_SERIAL}=="S"."""
        grants = {}
        for name in self.grant_files():
            with open("/etc/udev/rules.d/" + name) as f:
                text = f.read()
            uid = re.search(r"uid[ =](\d+)", text)
            serial = re.search(r'ENV\{ID_SERIAL\}=="([^"]*)"', text)
            grants[name] = (int(uid.group(1)) if uid else None,
                            serial.group(1) if serial else None)
        return grants

    def acl_users(self, node):
        text = run("getfacl", "--omit-header", "--numeric", node).stdout
        uids = set()
        for line in text.splitlines():
            parts = line.split(":")
            if len(parts) == 3 and parts[0] == "user" and parts[1]:
                uids.add(int(parts[1]))
        return uids

    def all_nodes(self):
        return [node for nodes in self.nodes.values() for node in nodes]

    def access_state(self):
        """What a grant changes: the rule files and what they hold, and who has an ACL entry on
        which node."""
        files = {}
        for name in self.grant_files():
            with open("/etc/udev/rules.d/" + name, "rb") as f:
                files[name] = f.read()
        return (files, {node: sorted(self.acl_users(node)) for node in self.all_nodes()})

    def reset_access(self):
        """No grant and no ACL entry, every device with its own serial again: between the
        attacks, done as root by hand."""
        for name in self.grant_files():
            os.unlink("/etc/udev/rules.d/" + name)
        self.set_serials({})
        for node in self.all_nodes():
            run(self.real_setfacl, "-b", node)

    def environment(self, user):
        return {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": self.home(user),
                "USER": user, "LOGNAME": user, "LC_ALL": "C.UTF-8", "TERM": "dumb"}

    def as_user(self, user, command):
        """command run as user, by uid: setpriv and su read a number as a user name first, and
        the test has users whose names are numbers."""
        uid, gid = self.ids[user]
        return [sys.executable, "-c", AS_UID, str(uid), str(gid)] + command


class Answered:
    def __init__(self, status, output, questions, identities=()):
        self.status = status
        self.output = output
        self.questions = questions
        self.identities = list(identities)  # whom each password question was for

    def __repr__(self):
        return "status %s, %d question(s) for %s, output:\n%s" % (
            self.status, self.questions, self.identities,
            self.output.decode("utf-8", "replace"))


def converse(machine, user, command, *, password=None, offer="y", card=None,
             interrupt_at_password=False, on_waiting=None, at_password=None, extra_env=None,
             timeout=90):
    """Runs command as user on a pseudo-terminal, whoever polkit asks for answering each
    question: the administrator, or the user for the user's own password.

    A question is what pkttyagent and pkexec print for polkit; each is counted, and its
    identities are kept. password, when given, is typed at every question instead. offer
    answers the grant's [y/N]; card picks, by its by-id path, the entry of --choose-card's
    list.
    """
    import pexpect
    uid, gid = machine.ids[user]

    def own_terminal():
        os.fchown(0, uid, gid)

    child = pexpect.spawn(machine.as_user(user, command)[0], machine.as_user(user, command)[1:],
                          env=dict(machine.environment(user), **(extra_env or {})),
                          cwd=machine.home(user),
                          timeout=timeout, preexec_fn=own_terminal)
    seen = io.BytesIO()
    child.logfile_read = seen
    questions = 0
    identities, chosen = [], []
    patterns = [QUESTION, b"Password: ", rb"Choose identity to authenticate as \(1-(\d+)\): ",
                rb"\[y/N\] ", rb"Type its number \([^)]*\) and Enter, or Ctrl-D to stop: ",
                b"Waiting for the other copy of this card to finish...", pexpect.EOF]
    while True:
        index = child.expect(patterns)
        if index == 0:
            questions += 1
        elif index == 1:
            asked = re.findall(r"Authenticating as: .*?\(?([^\s()]+)\)?\s*$",
                               child.before.decode("utf-8", "replace"), re.MULTILINE)
            identities.append(asked[-1] if asked else chosen[-1] if chosen else None)
            if questions > 5:
                child.sendcontrol("c")
            elif interrupt_at_password:
                child.sendcontrol("c")
            else:
                if at_password:
                    at_password()
                    at_password = None
                child.sendline(password or machine.passwords.get(identities[-1], ""))
        elif index == 2:
            before = child.before.decode("utf-8", "replace")
            number = next(line.split(".")[0].strip() for line in before.splitlines()
                          if re.search(r"\b%s\b" % ADMIN, line))
            chosen.append(ADMIN)
            child.sendline(number)
        elif index == 3:
            child.sendline(offer)
        elif index == 4:
            listed = child.before.decode("utf-8", "replace")
            number = next(line.split(".")[0].strip() for line in listed.splitlines()
                          if card in line)
            child.sendline(number)
        elif index == 5:
            if on_waiting:
                on_waiting()
        else:
            break
    child.close()
    status = child.exitstatus if child.exitstatus is not None else -child.signalstatus
    return Answered(status, seen.getvalue(), questions, identities)


def running_commands():
    """The command lines of the processes in this PID namespace, zombies left out."""
    commands = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % entry) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                command = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
        except (OSError, IndexError):
            continue
        if state != "Z":
            commands.append(command)
    return commands


def run_plain(machine, user, command, extra_env=None):
    """Runs command as user without a terminal: nobody can be asked."""
    env = machine.environment(user)
    env.update(extra_env or {})
    return subprocess.run(machine.as_user(user, command), stdin=subprocess.DEVNULL,
                          capture_output=True, env=env, cwd=machine.home(user),
                          start_new_session=True, timeout=120)


class Cases:
    def __init__(self, machine):
        self.m = machine
        self.passed = 0
        self.failed = 0
        self.left_out = 0
        self.chosen = os.environ.get("QUILLFEN_TEST_GRANT_CASES")

    def check(self, condition, message):
        if not condition:
            raise AssertionError(message)

    def case(self, name, function, *args):
        if self.chosen is not None and not re.search(self.chosen, name):
            self.left_out += 1
            return
        try:
            function(*args)
        except Exception as error:  # one failed case does not stop the others
            self.failed += 1
            log("FAIL: %s: %s" % (name, error))
            if not isinstance(error, AssertionError):
                traceback.print_exc()
        else:
            self.passed += 1
            log("PASS: %s" % name)

    # --- before a grant ---

    def asks_once(self, program):
        m = self.m
        m.set_card(USER, "card")
        data = random_bytes(VOLUME_SIZE // 2, 7)
        m.write_user_file(USER, "in.dsk", data)
        command = [m.pull, "10", "out.dsk"] if program == "pull" else [m.push, "in.dsk", "10"]
        before = m.volume("card", 10)
        result = converse(m, USER, command)
        self.check(result.status == 0, repr(result))
        self.check(result.questions == 1, "expected one question: %r" % result)
        if program == "pull":
            with open(os.path.join(m.home(USER), "out.dsk"), "rb") as f:
                self.check(f.read() == before, "out.dsk differs from volume 10")
        else:
            self.check(m.volume("card", 10) == data + bytes(VOLUME_SIZE - len(data)),
                       "volume 10 does not hold in.dsk")

    def refused_without_question(self, key, command, status, fragment):
        m = self.m
        m.set_card(USER, key)
        m.write_user_file(USER, "in.dsk", random_bytes(VOLUME_SIZE, 8))
        m.write_user_file(USER, "big.dsk", random_bytes(VOLUME_SIZE + 1, 9))
        before = m.volume(key, 10)
        result = converse(m, USER, [m.pull if command[0] == "pull" else m.push] + command[1:],
                          interrupt_at_password=True)
        self.check(result.questions == 0, "asked before refusing: %r" % result)
        self.check(result.status == status, repr(result))
        self.check(fragment.encode() in result.output, "no %r in %r" % (fragment, result))
        self.check(m.volume(key, 10) == before, "the card changed")

    def push_waits_before_asking(self, exclusive, second_node=None):
        """Another copy holds the card (a push through udisks2 holds it exclusively too). Its
        lock is on the card's own node, and the push may name the card by a second node of
        its own (second_node), which no lock is on."""
        m = self.m
        m.set_card(USER, "card", path=second_node)
        if second_node:
            os.mknod(second_node, 0o600 | stat.S_IFBLK, os.stat(m.nodes["card"][0]).st_rdev)
        data = random_bytes(VOLUME_SIZE, 11)
        m.write_user_file(USER, "in.dsk", data)
        flags = os.O_RDONLY | (os.O_EXCL if exclusive else 0)
        held = os.open(m.nodes["card"][0], flags)
        fcntl.flock(held, fcntl.LOCK_EX)
        seen = {}
        trace = os.path.join(m.home(USER), "trace")

        def looks():
            try:
                with open(trace) as f:
                    return f.read().count("read /proc/locks")
            except FileNotFoundError:
                return 0

        def release():
            # It had its chance to ask too early: it looked at the locks once more after
            # saying that it waits.
            deadline = time.monotonic() + 30
            while looks() < 2 and time.monotonic() < deadline:
                time.sleep(0.01)
            seen["looks before the release"] = looks()
            os.close(held)

        try:
            result = converse(m, USER, [m.push, "in.dsk", "10"], on_waiting=release,
                              extra_env={"LD_PRELOAD": m.breakio,
                                         "BREAKIO_CARD": m.nodes["card"][0],
                                         "BREAKIO_TRACE": trace,
                                         # A sanitizer's runtime then does not load first.
                                         "ASAN_OPTIONS": "verify_asan_link_order=0"})
        finally:
            if "looks before the release" not in seen:
                os.close(held)
            if second_node:
                os.unlink(second_node)
        self.check("looks before the release" in seen, "did not wait: %r" % result)
        self.check(seen["looks before the release"] >= 2,
                   "did not look at the locks again while waiting: %r" % result)
        text = result.output
        self.check(text.find(b"Waiting for the other copy") < text.find(QUESTION),
                   "asked before waiting: %r" % result)
        self.check(result.status == 0 and result.questions == 1, repr(result))
        self.check(m.volume("card", 10) == data, "volume 10 does not hold in.dsk")

    # --- the grant ---

    def grant_at_choose_card(self):
        m = self.m
        config = os.path.join(m.home(USER), ".config", "Quillfen", "card.conf")
        if os.path.exists(config):
            os.unlink(config)
        result = converse(m, USER, [m.pull, "--choose-card"], card=m.by_id("card"))
        self.check(result.status == 0, repr(result))
        self.check(result.questions == 1, "expected one question: %r" % result)
        self.check(result.identities == [ADMIN], "not the administrator's question: %r" % result)
        self.check(b"Let %s open this card reader without a password from now on? An "
                   b"administrator must agree once. [y/N]" % USER.encode() in result.output,
                   repr(result))
        # The administrator sees whom and what they agree to.
        question = result.output[result.output.find(QUESTION):]
        for fragment in ("without a password from now on", "grant %s %s serial %s bus usb" % (
                USER, m.by_id("card"), SERIALS["card"])):
            self.check(fragment.encode() in question, "the question does not say %r: %r" %
                       (fragment, result))
        path = m.grant_file(USER, "card")
        self.check(path is not None and m.grant_files() == [os.path.basename(path)],
                   m.grants_by_file())
        st = os.stat(path)
        self.check(stat.S_IMODE(st.st_mode) == 0o644 and st.st_uid == 0, oct(st.st_mode))
        with open(path) as f:
            text = f.read()
        for fragment in ("cardgrant", "uid %d (%s when it was granted)" % (m.ids[USER][0], USER),
                         "usb-" + SERIALS["card"], time.strftime("%Y-%m-%d"),
                         'ENV{ID_SERIAL}=="%s"' % SERIALS["card"], 'ENV{ID_BUS}=="usb"',
                         "%s check %d $devnode" % (m.grant_helper, m.ids[USER][0])):
            self.check(fragment in text, "no %r in the rule:\n%s" % (fragment, text))
        uid = m.ids[USER][0]
        for node in m.nodes["card"]:
            self.check(uid in m.acl_users(node), "no ACL entry for %s on %s" % (USER, node))
        listed = converse(m, USER, [m.pull, "--list-cards"])
        self.check(b"granted: %s opens this reader without a password" % USER.encode()
                   in listed.output, repr(listed))

    def copies_without_question(self):
        m = self.m
        m.set_card(USER, "card")
        steps = [([m.pull, "12", "a.dsk"], "a.dsk", 12), ([m.pull, "13", "b.dsk"], "b.dsk", 13)]
        for command, name, volume in steps:
            expected = m.volume("card", volume)
            result = converse(m, USER, command)
            self.check(result.status == 0 and result.questions == 0, repr(result))
            self.check(b"udisks2" not in result.output, repr(result))
            with open(os.path.join(m.home(USER), name), "rb") as f:
                self.check(f.read() == expected, "%s differs from volume %d" % (name, volume))
        data = random_bytes(VOLUME_SIZE, 12)
        m.write_user_file(USER, "in.dsk", data)
        result = converse(m, USER, [m.push, "in.dsk", "14"])
        self.check(result.status == 0 and result.questions == 0, repr(result))
        self.check(m.volume("card", 14) == data, "volume 14 does not hold in.dsk")

    def forget_brings_the_question_back(self):
        m = self.m
        m.set_card(USER, "card")
        result = converse(m, USER, [m.pull, "--forget-card"])
        self.check(result.status == 0 and result.questions == 1, repr(result))
        # Taking one's own grant back asks for one's own password, without a session.
        self.check(result.identities == [USER], "not the user's own question: %r" % result)
        question = result.output[result.output.find(QUESTION):]
        self.check(("forget %s %s" % (USER, m.by_id("card"))).encode() in question,
                   "the question does not name the user and the reader: %r" % result)
        self.check(m.grant_files() == [], m.grant_files())
        for node in m.nodes["card"]:
            self.check(m.ids[USER][0] not in m.acl_users(node), "ACL left on " + node)
        expected = m.volume("card", 15)
        result = converse(m, USER, [m.pull, "15", "c.dsk"])
        self.check(result.status == 0 and result.questions == 1, repr(result))
        with open(os.path.join(m.home(USER), "c.dsk"), "rb") as f:
            self.check(f.read() == expected, "c.dsk differs from volume 15")

    def grant_card_option(self):
        m = self.m
        m.set_card(USER, "card")
        result = converse(m, USER, [m.push, "--grant-card"])
        self.check(result.status == 0 and result.questions == 1, repr(result))
        path = m.grant_file(USER, "card")
        self.check(path is not None and m.grant_files() == [os.path.basename(path)],
                   m.grants_by_file())
        self.check(m.ids[USER][0] in m.acl_users(m.nodes["card"][0]), "no ACL entry")
        result = converse(m, USER, [m.push, "--forget-card"])
        self.check(result.status == 0 and result.questions == 1, repr(result))
        self.check(m.grant_files() == [] and m.ids[USER][0] not in m.acl_users(
            m.nodes["card"][0]), "the grant is still there")

    def undone_by_deleting_the_file(self):
        """The administrator's other way: delete the rule; the ACL already set goes with
        setfacl -x (or a new device node), and udev does not give it back."""
        m = self.m
        m.set_card(USER, "card")
        result = converse(m, USER, [m.pull, "--grant-card"])
        self.check(result.status == 0 and result.questions == 1, repr(result))
        os.unlink(m.grant_file(USER, "card"))
        run("udevadm", "control", "--reload")
        run("setfacl", "-x", "u:" + USER, m.nodes["card"][0])
        run("udevadm", "trigger", "--action=change", "--settle",
            "--parent-match=/sys/block/" + os.path.basename(m.loops["card"]))
        self.check(m.ids[USER][0] not in m.acl_users(m.nodes["card"][0]), "the ACL came back")
        refused = run_plain(m, USER, [m.pull, "17", "out17.dsk"])
        self.check(refused.returncode == 3 and b"Permission denied" in refused.stderr, refused)

    # --- scope ---

    def never_covers(self, user, key):
        m = self.m
        m.set_card(user, key)
        before = m.volume(key, 16)
        result = run_plain(m, user, [m.pull, "16", "out16.dsk"])
        self.check(result.returncode == 3, result)
        self.check(b"Permission denied" in result.stderr, result.stderr)
        self.check(not os.path.exists(os.path.join(m.home(user), "out16.dsk")), "a file came")
        self.check(m.volume(key, 16) == before, "the card changed")
        for node in m.nodes[key]:
            self.check(m.ids[user][0] not in m.acl_users(node),
                       "%s has an ACL entry on %s" % (user, node))

    def helper_refuses(self, uid_text, arguments, fragment):
        m = self.m
        before = m.access_state()
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C.UTF-8"}
        if uid_text is not None:
            env["PKEXEC_UID"] = uid_text.replace("USER", str(m.ids[USER][0]))
        arguments = arguments.replace("SHOWN", "serial %s bus usb" % SERIALS["card"])
        arguments = arguments.replace("SYSTEM", m.by_id("system")).replace(
            "CARD", m.by_id("card")).replace("TOP", m.top)
        result = subprocess.run([m.grant_helper] + arguments.split(" "), capture_output=True,
                                env=env, timeout=120)
        self.check(result.returncode in (2, 3), result)
        self.check(fragment.encode() in result.stderr, result.stderr)
        self.check(m.access_state() == before, "the grant changed something: %r -> %r" %
                   (before, m.access_state()))

    def grant_declined(self, how):
        m = self.m
        m.set_card(USER, "card")
        before = m.access_state()
        if how == "wrong password":
            result = converse(m, USER, [m.pull, "--grant-card"], password="not-the-password")
            self.check(result.status == 3, repr(result))
        else:
            result = converse(m, USER, [m.pull, "--grant-card"], interrupt_at_password=True)
            self.check(result.status == 130, repr(result))
            self.check(b"nothing was changed" in result.output, repr(result))
        self.check(result.questions >= 1, repr(result))
        self.check(m.access_state() == before, "changed: %r -> %r" % (before, m.access_state()))
        left = [line for line in running_commands()
                if any(name in line for name in ("cardgrant", "pkexec", "pkttyagent"))]
        self.check(not left, "left running: %r" % left)

    # --- attacks on the grant: each leaves the rule files and the ACLs checked ------------

    def ask(self, user, key, option, status, fragments=(), by_node=False, absent=(),
            questions=None, at_password=None):
        """user, with card.conf naming the device key, runs volpull.exe OPTION; whoever is asked
        answers (after at_password, when given). Checks the status and what the output says and
        does not say."""
        m = self.m
        m.set_card(user, key, by_node)
        result = converse(m, user, [m.pull] + option.split(" "), at_password=at_password)
        self.check(result.status == status, "%s %s: %r" % (user, option, result))
        for fragment in fragments:
            self.check(fragment.encode() in result.output, "%s %s: no %r in %r" % (
                user, option, fragment, result))
        for fragment in absent:
            self.check(fragment.encode() not in result.output, "%s %s: %r in %r" % (
                user, option, fragment, result))
        if questions is not None:
            self.check(result.questions == questions, "%s %s: %r" % (user, option, result))
        return result

    def failing_setfacl(self, node=None):
        """Puts a setfacl in place that fails to give access on node (or fails at everything),
        as a broken file system would; returns what puts the real one back."""
        m = self.m
        wrapper = m.path("failing-setfacl")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\n"
                    "for last; do :; done\n"
                    "if %s; then echo \"setfacl: $last: Operation not permitted\" >&2; "
                    "exit 1; fi\n"
                    "exec %s \"$@\"\n" % ('[ "$1" = -m ] && [ "$last" = "%s" ]' % node
                                           if node else "true", m.real_setfacl))
        os.chmod(wrapper, 0o755)
        target = os.path.realpath("/bin/setfacl")
        run("mount", "--bind", wrapper, target)
        return lambda: run("umount", target)

    def unplug(self, key):
        """The reader's nodes and by-id link go, as when it is pulled out; returns what plugs
        it in again."""
        m = self.m
        self.unplugged = {}
        for node in m.nodes[key]:
            self.unplugged[node] = os.stat(node).st_rdev
            os.unlink(node)
        os.unlink(m.by_id(key))
        return lambda: self.plug_in(key)

    def plug_in(self, key):
        """New nodes, as the kernel makes them, and udev's add event."""
        m = self.m
        for node, device in getattr(self, "unplugged", {}).items():
            if not os.path.exists(node):
                os.mknod(node, 0o600 | stat.S_IFBLK, device)
        self.unplugged = {}
        m.trigger([key], action="add")

    def mount(self, key, point):
        m = self.m
        os.makedirs(point, exist_ok=True)
        run("mount", m.nodes[key][0], point)
        return lambda: run("umount", point, check=False)

    def fstab_line(self, line):
        """Adds a line to /etc/fstab; returns what takes it out."""
        with open("/etc/fstab") as f:
            before = f.read()
        with open("/etc/fstab", "a") as f:
            f.write(line + "\n")

        def restore():
            with open("/etc/fstab", "w") as f:
                f.write(before)
        return restore

    def poll_open(self, user, key):
        """A process of user's that opens each node of the device read-write, over and over,
        until stop_poll; returns what ends it."""
        m = self.m
        self.poll_stop = m.path("stop-poll")
        self.poll_out = os.path.join(m.home(user), "poll-opened")
        for path in (self.poll_stop, self.poll_out):
            if os.path.exists(path):
                os.unlink(path)
        code = ("import os, sys\n"
                "stop, out, nodes = sys.argv[1], sys.argv[2], sys.argv[3:]\n"
                "opened, tries = set(), 0\n"
                "while not os.path.exists(stop):\n"
                "    for node in nodes:\n"
                "        try:\n"
                "            os.close(os.open(node, os.O_RDWR))\n"
                "            opened.add(node)\n"
                "        except OSError:\n"
                "            pass\n"
                "    tries += 1\n"
                "with open(out, 'w') as f:\n"
                "    f.write(' '.join([str(tries)] + sorted(opened)))\n")
        # Debian's python, which every user may run, whichever started the test.
        self.poller = subprocess.Popen(
            m.as_user(user, ["/usr/bin/python3", "-c", code, self.poll_stop, self.poll_out] +
                      m.nodes[key]), env=m.environment(user), cwd=m.home(user))
        time.sleep(0.5)

        def ended():
            if self.poller.poll() is None:
                self.poller.kill()
                self.poller.wait()
        return ended

    def stop_poll(self):
        """Ends the user's opening process; none of its opens may have succeeded."""
        with open(self.poll_stop, "w"):
            pass
        self.poller.wait(30)
        with open(self.poll_out) as f:
            tries, *opened = f.read().split(" ")
        self.check(int(tries) > 10, "the user's process tried only %s times" % tries)
        self.check(not opened, "the user opened %s read-write" % opened)

    def replug_partitions_late(self, key):
        """The disk's event before its partitions exist, as at a plug-in: the partitions go,
        the disk changes, then the partitions come."""
        m = self.m
        disk, *partitions = m.sys_paths([key])
        run("udevadm", "trigger", "--action=remove", "--settle", *partitions)
        self.check(not os.path.exists("/dev/disk/by-uuid/" + PARTED_UUID),
                   "the partition's link stayed")
        run("udevadm", "trigger", "--action=change", "--settle", disk)
        # A user who could write the disk makes udevd read its partitions anew when the
        # descriptor closes, and they may be gone for a moment: stop_poll tells why.
        run("udevadm", "trigger", "--action=add", "--settle", *partitions, check=False)
        run("udevadm", "trigger", "--action=change", "--settle", disk)

    def clone(self, source, target):
        """target's device takes a byte copy of source's, and udev sees it last: the /dev/disk
        links of the copied identity are the clone's. Returns what puts target's bytes back."""
        m = self.m
        with open(m.nodes[target][0], "rb") as f:
            original = f.read()
        with open(m.nodes[source][0], "rb") as f:
            copied = f.read()

        def write(data):
            with open(m.nodes[target][0], "r+b") as f:
                f.write(data)
                os.fsync(f.fileno())
            m.trigger([target])
        write(copied)
        linked = os.path.realpath("/dev/disk/by-uuid/" + FSTAB_UUID)
        self.check(linked == m.nodes[target][0], "the link is %s's, not the clone's" % linked)
        return lambda: write(original)

    def cardgrant_as_pkexec(self, user, arguments, status, fragment):
        """cardgrant run as pkexec runs it for user, after the authentication."""
        m = self.m
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C.UTF-8",
               "PKEXEC_UID": str(m.ids[user][0])}
        result = subprocess.run([m.grant_helper] + arguments, capture_output=True, env=env,
                                timeout=120)
        self.check(result.returncode == status, result)
        self.check(fragment.encode() in result.stderr + result.stdout, result)

    def reuse_uid(self, gone, new):
        """gone is deleted, and new gets its uid; returns what deletes new."""
        m = self.m
        uid = m.ids[gone][0]
        run("userdel", gone)
        shutil.rmtree(m.home(gone))
        m.add_user(new, uid=uid)
        return lambda: run("userdel", new, check=False)

    def temporary_user(self, name):
        self.m.add_user(name)
        return lambda: (run("userdel", name, check=False),
                        shutil.rmtree(self.m.home(name), ignore_errors=True))

    def legacy_grant(self, user, key, named=None):
        """A grant file as the version before wrote it: its record names no user, its comment
        does (named, or user)."""
        m = self.m
        uid, serial = m.ids[user][0], m.serials[key]
        text = (
            "# Written by Quillfen's cardgrant on 2026-01-31, as an administrator agreed:\n"
            "# the user with uid %d (%s when it was granted) may open the card\n"
            "# reader usb-%s, its whole disk and its partitions, whatever card is in it,\n"
            "# without a password, while each of them is a card that cardgrant's check "
            "accepts.\n"
            "# Undo: as that user, volpull.exe --forget-card; or delete this file and run\n"
            "# setfacl -x u:%d on the reader's device nodes.\n"
            "# Grant record: uid=%d serial=%s bus=usb date=2026-01-31\n"
            'ACTION!="remove", SUBSYSTEM=="block", ENV{DEVTYPE}=="disk|partition", '
            'ENV{ID_SERIAL}=="%s", ENV{ID_BUS}=="usb", RUN+="%s check %d $devnode"\n' % (
                uid, named or user, serial, uid, uid, serial, serial, m.grant_helper, uid))
        with open("/etc/udev/rules.d/70-quillfen-card-%d-%s.rules" % (uid, serial), "w") as f:
            f.write(text)
        run("udevadm", "control", "--reload")

    def cardgrant_as_root(self, verb, fragments):
        m = self.m
        result = run(m.grant_helper, verb, check=False)
        self.check(result.returncode == 0, result)
        for fragment in fragments:
            self.check(fragment in result.stdout + result.stderr, "no %r in %r" % (fragment,
                                                                                  result))

    def package_removed(self, user, key):
        """The package installed in a throwaway root that shares this machine's devices and
        udevd, a grant of user's there (its file as cardgrant writes it, its access on the
        nodes), then an upgrade, which keeps it, and a purge, which takes it back."""
        m = self.m
        uid, serial = m.ids[user][0], m.serials[key]
        program = "/usr/lib/quillfen/cardgrant"
        name = "70-quillfen-card-%d-%s.rules" % (uid, serial)
        text = (
            "# Grant record: uid=%d user=%s serial=%s bus=usb date=2026-01-31\n"
            'ACTION!="remove", SUBSYSTEM=="block", ENV{DEVTYPE}=="disk|partition", '
            'ENV{ID_SERIAL}=="%s", ENV{ID_BUS}=="usb", RUN+="%s check %d $devnode"\n' % (
                uid, user, serial, serial, program, uid))
        script = os.path.join("/tmp", "quillfen-package-removal-%d.sh" % os.getpid())
        with open(script, "w") as f:
            f.write("set -e\n"
                    "test -x %s\n"
                    "printf '%%s' '%s' > /etc/udev/rules.d/%s\n"
                    "dpkg -i /var/cache/quillfen-package-root/%s\n"
                    "test -f /etc/udev/rules.d/%s\n"
                    "echo KEPT-AT-UPGRADE\n"
                    "dpkg --purge quillfen\n"
                    "if ls /etc/udev/rules.d/70-quillfen-card-* 2>/dev/null; then exit 1; fi\n"
                    "echo ALL-GONE\n" % (program, text, name, os.path.basename(m.deb), name))
        for node in m.nodes[key]:
            run(m.real_setfacl, "-m", "u:%d:rw" % uid, node)
        try:
            result = run(m.package_root, m.deb, "sh", script, check=False)
        finally:
            os.unlink(script)
        output = result.stdout + result.stderr
        self.check(result.returncode == 0, "status %d:\n%s" % (result.returncode, output))
        for fragment in ("KEPT-AT-UPGRADE", "Removed /etc/udev/rules.d/" + name, "ALL-GONE"):
            self.check(fragment in output, "no %r in:\n%s" % (fragment, output))

    def lost_swap(self, key):
        """A swap file on the device's file system, active, and the file system lazily
        unmounted: /proc/swaps names the file by its path inside it. Returns what turns it off
        (through a descriptor of its directory, the one path left to it)."""
        m = self.m
        point = m.path("mnt", "swapcard")
        os.makedirs(point, exist_ok=True)
        run("mount", m.nodes[key][0], point)
        swapfile = os.path.join(point, "quillfen-test-swap")
        with open(swapfile, "wb") as f:
            f.write(bytes(1 << 20))
        os.chmod(swapfile, 0o600)
        run("mkswap", "-q", swapfile)
        run("swapon", swapfile)
        directory = os.open(point, os.O_RDONLY)
        run("umount", "-l", point)

        def swap_off():
            run("swapoff", "/proc/%d/fd/%d/quillfen-test-swap" % (os.getpid(), directory))
            os.close(directory)
        return swap_off

    def attack(self, serials, steps, grants, acls):
        """Each step runs (and checks itself) in turn; a step may return what undoes it, done
        at the end. Then the grant files must be exactly grants, (user, device) pairs, and the
        ACL entries on every node of every test device exactly acls, device -> users (or node
        -> users, for a node whose entries differ from its device's)."""
        m = self.m
        m.reset_access()
        m.set_serials(serials)
        undo = []
        try:
            for step in steps:
                done = step()
                if callable(done):
                    undo.append(done)
            expected = sorted((m.ids[user][0], m.serials[key]) for user, key in grants)
            found = sorted(m.grants_by_file().values())
            self.check(found == expected, "grant files %r, expected %r" % (
                m.grants_by_file(), expected))
            wrong = {}
            for key, nodes in m.nodes.items():
                for node in nodes:
                    want = sorted(m.ids[user][0] for user in acls.get(node, acls.get(key, ())))
                    have = sorted(m.acl_users(node))
                    if have != want:
                        wrong[node] = (have, want)
            self.check(not wrong, "ACL entries (uids found, expected): %r" % wrong)
        finally:
            for done in reversed(undo):
                done()
            m.reset_access()

    def attacks(self):
        """The table: name, serials given, steps, then the grant files and ACLs expected."""
        m = self.m
        numeric, hexadecimal = m.numeric_users
        earlier = {}

        def keep_earlier_grant():
            with open(m.grant_file(USER, "card"), "rb") as f:
                earlier["text"] = f.read()
            run(m.real_setfacl, "-x", "u:%d" % m.ids[USER][0], *m.nodes["card"])

        def earlier_grant_unchanged():
            with open(m.grant_file(USER, "card"), "rb") as f:
                self.check(f.read() == earlier["text"], "the earlier grant file changed")

        def boot_then_event():
            undo = self.mount("fs", "/boot")
            self.ask(USER, "fs", "--list-cards", 0, ["warning: " + m.nodes["fs"][0], "/boot"])
            self.ask(USER, "card", "12 out12.dsk", 0, ["warning: " + m.nodes["fs"][0],
                                                       "holds /boot"])
            self.check(m.ids[USER][0] in m.acl_users(m.nodes["fs"][0]),
                       "the access went before any event")
            m.trigger(["fs"])
            return undo

        return [
            ("a twin of the /home disk (same serial) is refused, and neither is opened",
             {"twin": SERIALS["system"]},
             [lambda: self.ask(USER, "twin", "--grant-card", 3,
                               ["same serial", m.nodes["system"][0], "/home"], by_node=True)],
             [], {}),
            ("a twin of a disk that fstab names for /home, not mounted, is refused",
             {"twin": SERIALS["fstab"]},
             [lambda: self.ask(USER, "twin", "--grant-card", 3,
                               ["same serial", m.nodes["fstab"][0], "/home in /etc/fstab"],
                               by_node=True)],
             [], {}),
            ("a clone card shares the grant, and the grant says so",
             {"twin": SERIALS["card"]},
             [lambda: self.ask(USER, "card", "--grant-card", 0,
                               ["share the grant", m.nodes["twin"][0]], by_node=True)],
             [(USER, "card")], {"card": [USER], "twin": [USER]}),
            ("users %s and %s with colliding serials keep their own grants" % (DASH_USER,
                                                                                 DASHED_USER),
             {"card": "Quillfen_S5", "spare": "b-Quillfen_S5"},
             [lambda: self.ask(DASHED_USER, "card", "--grant-card", 0),
              lambda: self.ask(DASH_USER, "card", "--forget-card", 0, ["nothing to take back"]),
              lambda: self.ask(DASH_USER, "spare", "--grant-card", 0)],
             [(DASHED_USER, "card"), (DASH_USER, "spare")],
             {"card": [DASHED_USER], "spare": [DASH_USER]}),
            ("numeric user names %s and %s get the access, not uid %d" % (
                numeric, hexadecimal, m.ids[OTHER_USER][0]),
             {},
             [lambda: self.ask(numeric, "card", "--grant-card", 0),
              lambda: self.ask(hexadecimal, "spare", "--grant-card", 0)],
             [(numeric, "card"), (hexadecimal, "spare")],
             {"card": [numeric], "spare": [hexadecimal]}),
            ("a setfacl that fails on the disk: the partitions' access is taken back too",
             {},
             [lambda: self.failing_setfacl(m.nodes["parted"][0]),
              lambda: self.ask(USER, "parted", "--grant-card", 3,
                               ["taken back", "Nothing was changed."])],
             [], {}),
            ("forget while unplugged, with card.conf naming the node: the grant is listed",
             {},
             [lambda: self.ask(USER, "card", "--grant-card", 0),
              lambda: self.unplug("card"),
              lambda: self.ask(USER, "card", "--forget-card", 3,
                               ["card = " + m.by_id("card"), "Nothing was changed."],
                               by_node=True, absent=["nothing to take back"], questions=0),
              lambda: self.ask(USER, "card", "--forget-card", 0, ["Removed"]),
              lambda: self.plug_in("card")],
             [], {}),
            ("a disk mounted outside the user's media folders is refused; in them it is shown",
             {},
             [lambda: self.mount("fs", m.path("mnt", "data")),
              lambda: self.ask(USER, "fs", "--grant-card", 3, ["mounted at"], questions=0),
              lambda: run("umount", m.path("mnt", "data")),
              lambda: self.mount("fs", "/media/%s/CARD" % USER),
              lambda: self.ask(USER, "fs", "--grant-card", 0,
                               ["mounted-at /media/%s/CARD" % USER])],
             [(USER, "fs")], {"fs": [USER]}),
            ("a /boot mount after the grant: warned of, and the next event takes the access",
             {},
             [lambda: self.ask(USER, "fs", "--grant-card", 0),
              boot_then_event],
             [(USER, "fs")], {}),
            ("a grant whose rule cannot take effect leaves no file and no ACL; a re-grant "
             "leaves the earlier grant as it was",
             {},
             [lambda: self.ask(USER, "card", "--grant-card", 0),
              keep_earlier_grant,
              lambda: self.failing_setfacl(),
              lambda: self.ask(USER, "spare", "--grant-card", 3,
                               ["taken back", "Nothing was changed."]),
              lambda: self.ask(USER, "card", "--grant-card", 3,
                               ["taken back", "earlier grant"], absent=["Nothing was changed"]),
              earlier_grant_unchanged],
             [(USER, "card")], {}),
            ("a re-grant that fails leaves the access that the user had on every node, the "
             "partitions too",
             {},
             # Only the disk, where the user has no access left, fails: the partitions kept theirs.
             [lambda: self.ask(USER, "parted", "--grant-card", 0),
              lambda: run(m.real_setfacl, "-x", "u:%d" % m.ids[USER][0], m.nodes["parted"][0]),
              lambda: self.failing_setfacl(m.nodes["parted"][0]),
              lambda: self.ask(USER, "parted", "--grant-card", 3,
                               ["taken back", "earlier grant"], absent=["Nothing was changed"])],
             [(USER, "parted")], {"parted": [USER], m.nodes["parted"][0]: []}),
            ("the disk's event before its partitions exist, with fstab naming a partition for "
             "/home: the user's process never opens it read-write",
             {},
             [lambda: self.ask(USER, "parted", "--grant-card", 0),
              lambda: self.fstab_line("UUID=%s /home ext2 defaults 0 2" % PARTED_UUID),
              lambda: run(m.real_setfacl, "-b", *m.nodes["parted"]),
              lambda: self.poll_open(USER, "parted"),
              lambda: self.replug_partitions_late("parted"),
              self.stop_poll],
             [(USER, "parted")], {}),
            ("a clone of the disk that fstab names for /home holds its links: neither the "
             "clone nor a reader with the /home disk's serial is granted",
             {"twin": SERIALS["fstab"]},
             [lambda: self.clone("fstab", "spare"),
              lambda: self.ask(USER, "twin", "--grant-card", 3,
                               ["UUID=" + FSTAB_UUID, "/home"], by_node=True),
              lambda: self.ask(USER, "spare", "--grant-card", 3,
                               ["not a disk that could be a card"], questions=0)],
             [], {}),
            ("a mount point that would forge the question is refused before it, and by "
             "cardgrant after it",
             {},
             [lambda: self.mount("fs", FORGED_MOUNT % USER),
              lambda: self.ask(USER, "fs", "--grant-card", 3, ["cannot show"], questions=0,
                               absent=["\n" + FORGED_TEXT]),
              lambda: self.cardgrant_as_pkexec(
                  USER, ["grant", USER, m.nodes["fs"][0], "serial", SERIALS["fs"], "bus", "usb",
                         "mounted-at", FORGED_MOUNT % USER], 3, "not one that the question")],
             [], {}),
            ("the reader given another serial while the question is open is not granted",
             {},
             [lambda: os.unlink(m.by_id("card")),
              lambda: self.ask(USER, "card", "--grant-card", 3, ["not the serial"],
                               by_node=True, questions=1,
                               at_password=lambda: m.set_serials({"card": "Quillfen_Changed"}))],
             [], {}),
            ("a uid given to a new user does not inherit the grant; prune removes it",
             {},
             [lambda: self.temporary_user(GONE_USER),
              lambda: self.ask(GONE_USER, "card", "--grant-card", 0),
              lambda: self.reuse_uid(GONE_USER, NEW_USER),
              lambda: m.trigger(["card"]),
              lambda: self.check(m.ids[NEW_USER][0] not in m.acl_users(m.nodes["card"][0]),
                                 "the new user of the uid has the access"),
              lambda: self.ask(NEW_USER, "card", "--list-cards", 0,
                               ["not granted: the grant", "is for " + GONE_USER]),
              lambda: self.cardgrant_as_root("prune", ["Removed", "is for " + GONE_USER]),
              lambda: m.trigger(["card"])],
             [], {}),
            ("grants of the version before give no access until upgraded; the upgrade keeps "
             "the user's name where the uid still has it",
             {},
             [lambda: self.legacy_grant(USER, "card"),
              lambda: self.legacy_grant(OTHER_USER, "spare", named="qfrenamed"),
              lambda: m.trigger(["card", "spare"]),
              lambda: self.check(not m.acl_users(m.nodes["card"][0]),
                                 "a grant without its user gave access"),
              lambda: self.ask(USER, "card", "--list-cards", 0,
                               ["not granted: the grant", "earlier version"]),
              lambda: self.cardgrant_as_root("upgrade-grants",
                                             ["Upgraded", "is left as it is"]),
              lambda: m.trigger(["card", "spare"])],
             [(USER, "card"), (OTHER_USER, "spare")], {"card": [USER]}),
            ("an active swap file on a lazily unmounted file system: no disk is a card",
             {},
             [lambda: self.ask(USER, "fs", "--grant-card", 0),
              lambda: self.lost_swap("fs"),
              lambda: m.trigger(["fs"]),
              lambda: self.check(m.ids[USER][0] not in m.acl_users(m.nodes["fs"][0]),
                                 "the card that may hold the swap stays open to the user"),
              lambda: self.cardgrant_as_pkexec(
                  USER, ["grant", USER, m.nodes["card"][0], "serial", SERIALS["card"], "bus",
                         "usb"], 3, "swap on /quillfen-test-swap")],
             [(USER, "fs")], {}),
            ("removing the package takes every grant back; an upgrade keeps them",
             {},
             [lambda: self.package_removed(USER, "card")],
             [], {}),
        ] + [
            ("fstab naming the card's file system for %s is read as mount reads it" % spelling,
             {},
             [lambda spelling=spelling: self.fstab_line("UUID=%s %s ext2 defaults 0 2" % (
                 FS_UUID, spelling)),
              lambda: self.ask(USER, "fs", "--grant-card", 3,
                               ["not a disk that could be a card"], questions=0)],
             [], {})
            for spelling in ("/home/", "//boot//efi", "/var/.", "/srv/../usr", SYSTEM_LINK)
        ] + [
            ("a hostile serial %r is refused before any question" % serial,
             {"spare": serial},
             [lambda: self.ask(USER, "spare", "--grant-card", 3, ["has characters"],
                               by_node=True, questions=0)],
             [], {})
            for serial in HOSTILE_SERIALS
        ]

    def run_all(self):
        m = self.m
        for program in ("pull", "push"):
            self.case("before a grant, with no session: a %s asks once" % program,
                      self.asks_once, program)
        refusals = [
            ("missing FILE", "card", ["push", "missing.dsk", "10"], 4, "missing.dsk"),
            ("FILE larger than a volume", "card", ["push", "big.dsk", "10"], 4, "big.dsk"),
            ("push to volume 41 of 40", "card", ["push", "in.dsk", "41"], 2,
             "valid volumes on this card are 1 to 40"),
            ("pull of volume 41 of 40", "card", ["pull", "41", "out.dsk"], 2,
             "valid volumes on this card are 1 to 40"),
            ("push to a disk with a system mount", "system", ["push", "in.dsk", "10"], 3,
             "system's own disk"),
        ]
        for name, key, command, status, fragment in refusals:
            self.case("before a grant, no question before a refusal: " + name,
                      self.refused_without_question, key, command, status, fragment)
        for exclusive, second_node in ((False, None), (True, None),
                                       (False, "/dev/quillfen-second-card")):
            self.case("before a grant, a push waits for the copy that holds the card%s, then "
                      "asks%s" % (" exclusively" if exclusive else "",
                                  ", with card.conf naming another node of the card"
                                  if second_node else ""),
                      self.push_waits_before_asking, exclusive, second_node)
        self.case("the grant at --choose-card, after one answer", self.grant_at_choose_card)
        self.case("then two pulls and a push with no question", self.copies_without_question)
        for user, key, name in ((OTHER_USER, "card", "another user"),
                                (USER, "other", "another loop device")):
            self.case("the grant never covers " + name, self.never_covers, user, key)
        self.case("then --forget-card, and the question is back",
                  self.forget_brings_the_question_back)
        self.case("--grant-card grants the card in card.conf, --forget-card takes it back",
                  self.grant_card_option)
        helper_cases = [
            ("without PKEXEC_UID", None, "grant %s /dev/null SHOWN" % USER,
             "PKEXEC_UID is not set"),
            ("for root", "0", "grant root CARD SHOWN", "root opens every card"),
            ("for a user who does not exist", "4294967", "grant %s CARD SHOWN" % USER,
             "no user with the id"),
            ("for a user id that is no number", "USERx", "grant %s CARD SHOWN" % USER,
             "not a user id"),
            ("for the user id that stands for no user", "4294967295",
             "grant %s CARD SHOWN" % USER, "not a user id"),
            ("to check for root", None, "check 0 CARD", "no such user id"),
            ("to check for the user id that stands for no user", None, "check 4294967295 CARD",
             "no such user id"),
            ("for a user other than pkexec's", "USER", "grant %s CARD SHOWN" % OTHER_USER,
             "is not the one who asked"),
            ("to forget a user other than pkexec's", "USER", "forget %s CARD" % OTHER_USER,
             "is not the one who asked"),
            ("with one argument more", "USER", "grant %s CARD %s" % (USER, OTHER_USER),
             "Usage: cardgrant"),
            ("for a relative path", "USER", "grant %s loop0 SHOWN" % USER, "path under /dev"),
            ("for a character device", "USER", "grant %s /dev/null SHOWN" % USER,
             "not a block device"),
            ("for an image file", "USER", "grant %s TOP/card.img SHOWN" % USER, "path under /dev"),
            ("for a disk with a system mount", "USER", "grant %s SYSTEM SHOWN" % USER,
             "system's own disk"),
            ("with mounts that the question did not show", "USER",
             "grant %s CARD SHOWN mounted-at /media/%s/x" % (USER, USER), "not where the"),
            ("with another reader's serial than the question showed", "USER",
             "grant %s CARD serial %s bus usb" % (USER, SERIALS["other"]), "not the serial"),
            ("without the serial that the question showed", "USER", "grant %s CARD" % USER,
             "Usage: cardgrant"),
        ]
        self.case("deleting the file and the ACL undoes the grant",
                  self.undone_by_deleting_the_file)
        for name, uid_text, device, fragment in helper_cases:
            self.case("cardgrant refuses, changing nothing, " + name, self.helper_refuses,
                      uid_text, device, fragment)
        self.case("--grant-card of a disk with a system mount is refused before any question",
                  self.refused_without_question, "system", ["pull", "--grant-card"], 3,
                  "not a disk that could be a card")
        for how in ("wrong password", "Ctrl-C"):
            self.case("a %s at the grant changes nothing" % how, self.grant_declined, how)
        for name, serials, steps, grants, acls in self.attacks():
            self.case("attack: " + name, self.attack, serials, steps, grants, acls)


def inner(state_path):
    with open(state_path) as f:
        state = json.load(f)
    machine = Machine(state)
    try:
        machine.set_up()
        cases = Cases(machine)
        cases.run_all()
    except Exception:
        traceback.print_exc()
        return 1
    finally:
        run("umount", "/home", check=False)
        machine.stop_daemons()
    log("%d passed, %d failed" % (cases.passed, cases.failed))
    if cases.failed:
        return 1
    if cases.left_out:
        log("SKIP: %d cases left out by QUILLFEN_TEST_GRANT_CASES" % cases.left_out)
        return SKIP
    return 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--inner":
        return inner(sys.argv[2])
    if len(sys.argv) != 8:
        log(__doc__)
        return 2
    if os.geteuid() != 0:
        log("SKIP: needs root for loop devices, namespaces and the system's daemons; CI runs "
            "as root")
        return SKIP
    return outer([os.path.abspath(p) for p in sys.argv[1:]])


if __name__ == "__main__":
    sys.exit(main())
