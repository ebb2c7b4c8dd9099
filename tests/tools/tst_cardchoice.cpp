// Finding the candidate cards on small machines laid out in a temporary directory (sysfs,
// mountinfo, swaps, /dev/disk), how they are shown, and how the choice is kept in card.conf.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "cardchooser.h"
#include "carddiscovery.h"

namespace {

// Candidates are measured in volumes of this many bytes: findCandidateCards gets it as its volume
// size, and a card below one volume is not offered.
constexpr quint64 kVolumeSize = 409600;  // 800 sectors
// 7831552 sectors of 512 bytes are 4009754624 bytes, the size the expected texts show; divided by
// kVolumeSize that is 9789 whole volumes, and the remaining 180224 bytes make no volume.
constexpr quint64 kCardSectors = 7831552;

// The device number of the file system that holds the machine's own directory, as a
// partition's dev: a swap file laid out there is then on that partition.
const QString kRootFileSystem = QStringLiteral("@ROOT@");

// A partition is laid out as a directory named name inside its disk's sysfs directory, with a
// "partition" file and a dev file holding "MAJ:MIN".
struct FakePartition {
    QString name;
    QString dev;          // or kRootFileSystem
    QStringList holders;  // kernel names of what is built on it, such as dm-0
};

// A disk as sysfs shows it. bus is where it hangs: usb, mmc, ata or virtual.
struct FakeDisk {
    // The kernel name: it names the sysfs directory and the /sys/block link.
    QString name;
    QString bus;
    QString dev;
    // Each disk is written to sysfs as a size in 512-byte sectors; 0 stands for a reader with no
    // card in it.
    quint64 sectors = kCardSectors;
    bool removable = false;
    bool readOnly = false;
    QString vendor;
    QString model;
    // Written as the SCSI "type" file only for usb and ata disks; an mmc disk gets a "name" file
    // holding model instead.
    QString scsiType = "0";  // 5: a CD or DVD drive
    QList<FakePartition> partitions;
};

// Everything a row adds to the machine that every row has.
struct FakeMachine {
    // addDisk numbers disks in this order, so each one gets its own PCI function and host numbers.
    QList<FakeDisk> disks;
    QStringList mounts;  // "MAJ:MIN SOURCE MOUNT-POINT", the mount point escaped as the kernel does
    // "PATH gone-file" lists a swap file in /proc/swaps without laying it out at PATH.
    QStringList swaps;   // device paths, or "PATH file" for a swap file, laid out at PATH
    QStringList byId;    // "LINK-NAME TARGET"
    QStringList byLabel;     // "LINK-NAME TARGET"
    QStringList byUuid;      // "LINK-NAME TARGET"
    QStringList byPartUuid;  // "LINK-NAME TARGET"
    QStringList fstab;       // lines of /etc/fstab
    // Example: "/srv/home /home" makes ROOT/home and a link ROOT/srv/home -> "../home".
    QStringList links;       // "PATH TARGET": symlinks laid out below the root, with TARGET made
};

// The other fields keep their defaults: kCardSectors, not removable, writable, SCSI type 0, no
// partitions.
FakeDisk fakeDisk(const QString& name, const QString& bus, const QString& dev) {
    FakeDisk disk;
    disk.name = name;
    disk.bus = bus;
    disk.dev = dev;
    return disk;
}

// Marked removable, with vendor and model padded; the expected texts show them joined as "Generic
// STORAGE DEVICE", without the padding.
FakeDisk usbReader(const QString& name, const QString& dev) {
    FakeDisk disk = fakeDisk(name, "usb", dev);
    disk.removable = true;
    disk.vendor = "Generic ";  // sysfs pads these with blanks
    disk.model = "STORAGE DEVICE  ";
    return disk;
}

// Makes the link's directory first; symlink fails on a link that already exists, and the function
// then returns false.
bool makeLink(const QString& target, const QString& link) {
    QDir().mkpath(QFileInfo(link).absolutePath());
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()) ==
           0;
}

// True only if the whole text was written; the file is truncated first, and missing directories
// are made.
bool writeText(const QString& path, const QByteArray& text) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

// The path of to as seen from from's directory. Example: from ROOT/sys/block/dm-0 to
// ROOT/sys/devices/virtual/block/dm-0 gives "../devices/virtual/block/dm-0".
QString relativeLink(const QString& from, const QString& to) {
    return QDir(QFileInfo(from).absolutePath()).relativeFilePath(to);
}

// Lays out a fake machine's /sys, /proc, /etc and /dev/disk below root_. Failures go through
// QVERIFY, which in these void methods only returns from the method that failed, so callers must
// check QTest::currentTestFailed() before using the tree.
class MachineBuilder {
public:
    explicit MachineBuilder(const QString& root) : root_(root) {}

    void addDisk(const FakeDisk& disk);
    void addMachine(const FakeMachine& machine);

private:
    QString sys(const QString& path) const { return root_ + "/sys/" + path; }
    // A partition's dev as written, with kRootFileSystem replaced by a real device number.
    QString devOf(const QString& dev) const;
    // Also creates deviceDir through makeLink. The target ROOT/sys/bus/BUS is never made, so the
    // link can be read but does not resolve.
    void setBus(const QString& deviceDir, const QString& bus) {
        const QString link = deviceDir + "/subsystem";
        QVERIFY(makeLink(relativeLink(link, sys("bus/" + bus)), link));
    }

    QString root_;
    // Counts added disks, so that two disks never share a PCI, USB or host number.
    int next_ = 0;
};

// Builds the chain from a PCI function down to the block directory for the bus: USB adds a USB
// device, an interface and a SCSI host, target and LUN; mmc adds a host and a card; ata adds a
// SCSI host, target and LUN; virtual gets no parent at all. Example for the first disk on usb: PCI
// 0000:00:10.0, then usb1/1-1, 1-1:1.0 and host1/target1:0:0/1:0:0:0.
void MachineBuilder::addDisk(const FakeDisk& disk) {
    const int n = next_++;
    const QString pci = sys(QString("devices/pci0000:00/0000:00:%1.0").arg(n + 10));
    setBus(pci, "pci");
    QString parent;  // the device the disk's "device" link points to
    if (disk.bus == "usb") {
        const QString usbDevice = pci + QString("/usb%1/%1-1").arg(n + 1);
        setBus(usbDevice, "usb");
        setBus(usbDevice + QString("/%1-1:1.0").arg(n + 1), "usb");
        parent = usbDevice + QString("/%1-1:1.0/host%1/target%1:0:0/%1:0:0:0").arg(n + 1);
        setBus(parent, "scsi");
    } else if (disk.bus == "mmc") {
        parent = pci + QString("/mmc_host/mmc%1/mmc%1:aaaa").arg(n);
        setBus(parent, "mmc");
    } else if (disk.bus == "ata") {
        parent = pci + QString("/ata%1/host%1/target%1:0:0/%1:0:0:0").arg(n + 1);
        setBus(parent, "scsi");
    }
    // A disk without a parent (virtual, such as dm-0) lives under devices/virtual/block, as the
    // kernel places it.
    const QString dir = parent.isEmpty() ? sys("devices/virtual/block/" + disk.name)
                                         : parent + "/block/" + disk.name;
    // /sys/block/NAME is a relative link to the real directory, so following it leads back into
    // this tree.
    QVERIFY(makeLink(relativeLink(sys("block/" + disk.name), dir), sys("block/" + disk.name)));
    QVERIFY(writeText(dir + "/dev", disk.dev.toUtf8() + "\n"));
    QVERIFY(writeText(dir + "/size", QByteArray::number(disk.sectors) + "\n"));
    QVERIFY(writeText(dir + "/removable", disk.removable ? "1\n" : "0\n"));
    QVERIFY(writeText(dir + "/ro", disk.readOnly ? "1\n" : "0\n"));
    // Only a disk with a parent gets a "device" link and the identity files in that parent.
    if (!parent.isEmpty()) {
        QVERIFY(makeLink(relativeLink(dir + "/device", parent), dir + "/device"));
        if (disk.bus == "mmc") {
            QVERIFY(writeText(parent + "/name", disk.model.toUtf8() + "\n"));
        } else {
            QVERIFY(writeText(parent + "/vendor", disk.vendor.toUtf8() + "\n"));
            QVERIFY(writeText(parent + "/model", disk.model.toUtf8() + "\n"));
            QVERIFY(writeText(parent + "/type", disk.scsiType.toUtf8() + "\n"));
        }
    }
    // A disk's holders directory always exists and is always left empty; only partitions list
    // holders.
    QVERIFY(QDir().mkpath(dir + "/holders"));
    for (const FakePartition& partition : disk.partitions) {
        const QString partitionDir = dir + "/" + partition.name;
        QVERIFY(writeText(partitionDir + "/partition", "1\n"));
        // devOf turns kRootFileSystem into the number of the file system holding root_, so that a
        // swap file laid out there is found on this partition.
        QVERIFY(writeText(partitionDir + "/dev", devOf(partition.dev).toUtf8() + "\n"));
        QVERIFY(QDir().mkpath(partitionDir + "/holders"));
        for (const QString& holder : partition.holders) {
            const QString link = partitionDir + "/holders/" + holder;
            // The link points to devices/virtual/block/HOLDER, which resolves only if the row also
            // adds HOLDER as a virtual disk, as the device mapper row does.
            QVERIFY(makeLink(relativeLink(link, sys("devices/virtual/block/" + holder)), link));
        }
    }
}

// Returns "?" if root_ cannot be stat'ed. Example: if the temporary directory lies on device 8:2
// this returns "8:2", the same number as sda2 of baseMachine, which addMachine then refuses.
QString MachineBuilder::devOf(const QString& dev) const {
    if (dev != kRootFileSystem) {
        return dev;
    }
    struct stat st {};
    if (::stat(QFile::encodeName(root_).constData(), &st) != 0) {
        return "?";
    }
    return QString("%1:%2").arg(major(st.st_dev)).arg(minor(st.st_dev));
}

// The clash check runs before anything is laid out, so a row that fails it builds no tree.
void MachineBuilder::addMachine(const FakeMachine& machine) {
    // A number that the machine gives a disk of its own too would make the row prove nothing.
    QStringList devs;
    for (const FakeDisk& disk : machine.disks) {
        devs << disk.dev;
        for (const FakePartition& partition : disk.partitions) {
            devs << partition.dev;
        }
    }
    // Only rows that use kRootFileSystem are checked at all.
    if (devs.contains(kRootFileSystem)) {
        QVERIFY2(!devs.contains(devOf(kRootFileSystem)),
                 qPrintable("the temporary directory's file system has the device number " +
                            devOf(kRootFileSystem) + ", which a disk of the machine has too"));
    }
    for (const FakeDisk& disk : machine.disks) {
        addDisk(disk);
    }
    // One mountinfo line per mount, with IDs counted from 20 and parent 1. Example: "8:2 /dev/sda2
    // /" becomes "20 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw". The split on blanks
    // works only because mount points come escaped (\040), so they hold no blank.
    QByteArray mountinfo;
    int id = 20;
    for (const QString& mount : machine.mounts) {
        const QStringList parts = mount.split(' ');
        mountinfo += QString("%1 1 %2 / %3 rw,relatime shared:1 - ext4 %4 rw\n")
                         .arg(id++)
                         .arg(parts[0], parts[2], parts[1])
                         .toUtf8();
    }
    // Always written, even when it is empty, so discovery always finds the file.
    QVERIFY(writeText(root_ + "/proc/self/mountinfo", mountinfo));
    QByteArray swaps = "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n";
    for (const QString& swap : machine.swaps) {
        const QStringList parts = swap.split(' ');
        // A line with no second word is a swap partition.
        QString type = parts.value(1, "partition");
        if (type == "file") {
            // The file is laid out at ROOT+PATH, but /proc/swaps lists PATH without the root, as
            // the running system would.
            QVERIFY(writeText(root_ + parts[0], QByteArray(4096, '\0')));
        } else if (type == "gone-file") {
            type = "file";  // of a file system that was lazily unmounted: not at its path
        }
        // PATH, blanks, then type, size, used and priority separated by tabs.
        swaps += parts[0].toUtf8() + "                               " + type.toUtf8() +
                 "\t2097148\t\t0\t\t-2\n";
    }
    QVERIFY(writeText(root_ + "/proc/swaps", swaps));
    // An empty list still writes a file holding a single line end.
    QVERIFY(writeText(root_ + "/etc/fstab", machine.fstab.join('\n').toUtf8() + "\n"));
    for (const QString& entry : machine.links) {
        const QStringList parts = entry.split(' ');
        // The target directory must exist so the row can test a mount point reached through a
        // symlink.
        QVERIFY(QDir().mkpath(root_ + parts[1]));
        QVERIFY(makeLink(relativeLink(root_ + parts[0], root_ + parts[1]), root_ + parts[0]));
    }
    // Each link is "../../TARGET" from /dev/disk/DIR/NAME, so it resolves to ROOT/dev/TARGET. No
    // device node is laid out there.
    for (const auto& [list, dir] : {std::pair{machine.byId, QString("by-id")},
                                    std::pair{machine.byLabel, QString("by-label")},
                                    std::pair{machine.byUuid, QString("by-uuid")},
                                    std::pair{machine.byPartUuid, QString("by-partuuid")}}) {
        for (const QString& entry : list) {
            const QStringList parts = entry.split(' ');
            QVERIFY(makeLink("../../" + parts[1], root_ + "/dev/disk/" + dir + "/" + parts[0]));
        }
    }
}

// The machine every row starts from: its system disk sda, with /boot/efi, / and swap, is
// never offered whatever else the row adds.
FakeMachine baseMachine() {
    // 500118192 sectors: far more than a card, so the system disk is excluded by its use, not by
    // its size.
    FakeDisk system = fakeDisk("sda", "ata", "8:0");
    system.sectors = 500118192;
    system.vendor = "ATA     ";
    system.model = "Samsung SSD 870";
    // sda2 holds /, sda1 holds /boot/efi and sda3 is swap, as the mounts and swaps below say.
    system.partitions = {{"sda1", "8:1", {}}, {"sda2", "8:2", {}}, {"sda3", "8:3", {}}};
    FakeMachine machine;
    machine.disks = {system};
    machine.mounts = {"8:2 /dev/sda2 /", "8:1 /dev/sda1 /boot/efi"};
    machine.swaps = {"/dev/sda3"};
    machine.byId = {"ata-Samsung_SSD_870_S5Y1 sda", "wwn-0x5002538f4 sda"};
    return machine;
}

}  // namespace

// Needed so that QTest::addColumn and QFETCH can carry a FakeMachine.
Q_DECLARE_METATYPE(FakeMachine)

class CardChoiceTest : public QObject {
    Q_OBJECT

private slots:
    void findCandidateCards_data();
    void findCandidateCards();
    void diskUse_data();
    void diskUse();
    void writeCardSetting_data();
    void writeCardSetting();
    void askForCard_data();
    void askForCard();
};

// Each row's machine is added to baseMachine. An empty expected string means that no card is
// offered.
void CardChoiceTest::findCandidateCards_data() {
    QTest::addColumn<FakeMachine>("added");
    QTest::addColumn<QString>("expected");  // describeCandidates() of what was found

    // With a usb- by-id link, the candidate is shown by that stable path, with the kernel device
    // in parentheses.
    const QString usbCard =
        "  1. /dev/disk/by-id/usb-Generic_STORAGE_DEVICE_000000000819-0:0  (/dev/sdb)\n"
        "     Generic STORAGE DEVICE, 4009754624 bytes (4.0 GB), 9789 volumes\n";
    const QString byIdName = "usb-Generic_STORAGE_DEVICE_000000000819-0:0";
    const QString byIdLink = byIdName + " sdb";
    {
        FakeMachine m;
        m.disks = {usbReader("sdb", "8:16")};
        // The -part1 link names a partition, so it must not be taken as the card's name.
        m.byId = {byIdLink, byIdName + "-part1 sdb1"};
        QTest::newRow("USB reader with a card, by-id link") << m << usbCard;
    }
    {
        FakeMachine m;
        m.disks = {usbReader("sdb", "8:16")};
        // Zero sectors: the reader is there but holds no card.
        m.disks[0].sectors = 0;
        m.byId = {byIdLink};
        QTest::newRow("USB reader without a card") << m << QString();
    }
    {
        FakeMachine m;
        m.disks = {usbReader("sdb", "8:16")};
        QTest::newRow("USB reader with a card, no by-id link")
            << m
            << "  1. /dev/sdb\n"
               "     Generic STORAGE DEVICE, 4009754624 bytes (4.0 GB), 9789 volumes\n";
    }
    {
        FakeMachine m;
        m.disks = {usbReader("sdb", "8:16")};
        // The wwn- link comes first in the list, yet the usb- name is the one shown.
        m.byId = {"wwn-0x5000000000001 sdb", byIdLink};
        QTest::newRow("by-id: the bus name before the world-wide number") << m << usbCard;
    }
    {
        FakeMachine m;
        // An mmc disk is offered although it is not removable. 62333952 sectors are 31914983424
        // bytes, 77917 volumes. The label's \x20 and the mount point's \040 are both shown as a
        // blank.
        FakeDisk mmc = fakeDisk("mmcblk0", "mmc", "179:0");
        mmc.sectors = 62333952;
        mmc.model = "SD32G";
        mmc.partitions = {{"mmcblk0p1", "179:1", {}}};
        m.disks = {mmc};
        m.byLabel = {"CF\\x20CARD mmcblk0p1"};
        m.mounts = {"179:1 /dev/mmcblk0p1 /media/anna/CF\\040CARD"};
        QTest::newRow("built-in MMC reader, removable 0, partition mounted elsewhere")
            << m
            << "  1. /dev/mmcblk0\n"
               "     SD32G, 31914983424 bytes (31.9 GB), 77917 volumes\n"
               "     partition mmcblk0p1 \"CF CARD\", mounted at /media/anna/CF CARD\n";
    }
    {
        FakeMachine m;
        FakeDisk optical = fakeDisk("sr0", "ata", "11:0");
        optical.removable = true;
        optical.readOnly = true;
        // SCSI type 5, an optical drive, is never offered, even with removable set.
        optical.scsiType = "5";
        m.disks = {optical};
        QTest::newRow("DVD drive with a disc") << m << QString();
    }
    {
        FakeMachine m;
        FakeDisk internal = fakeDisk("sdc", "ata", "8:32");
        m.disks = {internal};
        QTest::newRow("internal disk, removable 0") << m << QString();
    }
    {
        FakeMachine m;
        FakeDisk live = usbReader("sdb", "8:16");
        live.partitions = {{"sdb1", "8:17", {}}, {"sdb2", "8:18", {}}};
        m.disks = {live};
        m.mounts = {"8:18 /dev/sdb2 /"};
        QTest::newRow("removable disk with / on a partition") << m << QString();
    }
    {
        // What the terminal shows must not be able to change it.
        FakeMachine m;
        FakeDisk disk = usbReader("sdb", "8:16");
        // The model holds a real ESC byte, the label holds udev's escaped \x1b text, and the mount
        // point holds both a real ESC and the kernel's \012. All of them are shown escaped, the
        // \012 as \n.
        disk.model = "CARD\x1b[2J";
        disk.partitions = {{"sdb1", "8:17", {}}};
        m.disks = {disk};
        m.byLabel = {"EVIL\\x1b]0;x\\x07 sdb1"};
        m.mounts = {"8:17 /dev/sdb1 /media/\x1b[31mred\\012"};
        QTest::newRow("control characters in a model, a label and a mount point")
            << m
            << "  1. /dev/sdb\n"
               "     Generic CARD\\x1b[2J, 4009754624 bytes (4.0 GB), 9789 volumes\n"
               "     partition sdb1 \"EVIL\\x1b]0;x\\x07\", mounted at "
               "/media/\\x1b[31mred\\n\n";
    }
    // A removable disk that holds any of these system mount points is not offered.
    for (const QString point : {"/boot", "/usr", "/var", "/home"}) {
        FakeMachine m;
        FakeDisk disk = usbReader("sdb", "8:16");
        disk.partitions = {{"sdb1", "8:17", {}}};
        m.disks = {disk};
        m.mounts = {"8:17 /dev/sdb1 " + point};
        QTest::addRow("removable disk with %s", qPrintable(point)) << m << QString();
    }
    {
        // At boot udev sees a disk before anything of fstab is mounted.
        const QStringList lines = {
            "UUID=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d /home ext4 defaults 0 2",
            "LABEL=my\\040var /var ext4 defaults 0 2",
            "PARTUUID=5c0f9a2e-01 /boot ext4 defaults 0 2",
            "/dev/disk/by-id/" + byIdName + "-part1 /usr ext4 defaults 0 2",
            "/dev/sdb1 none swap sw 0 0",
            // Spelt otherwise, read by mount and systemd as the same mount point.
            "UUID=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d /home/ ext4 defaults 0 2",
            "UUID=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d //boot//efi vfat defaults 0 2",
            "UUID=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d /var/. ext4 defaults 0 2",
            "UUID=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d /srv/../usr ext4 defaults 0 2",
            "UUID=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d /srv/home ext4 defaults 0 2"};
        // Each line makes its own row, with the same links so that every spelling can be resolved.
        for (const QString& line : lines) {
            FakeMachine m;
            FakeDisk disk = usbReader("sdb", "8:16");
            disk.partitions = {{"sdb1", "8:17", {}}};
            m.disks = {disk};
            m.byId = {byIdLink, byIdName + "-part1 sdb1"};
            m.byUuid = {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d sdb1"};
            m.byLabel = {"my\\x20var sdb1"};
            m.byPartUuid = {"5c0f9a2e-01 sdb1"};
            // The comment line comes first, so it must be skipped and not break the parse.
            m.fstab = {"# a comment", line};
            m.links = {"/srv/home /home"};
            QTest::addRow("removable disk, not mounted, that fstab names: %s", qPrintable(line))
                << m << QString();
        }
        // The UUID for /srv/cards is the card's own, but that mount point is no system path;
        // /home's UUID starting ffffffff belongs to no disk here, so the card is offered.
        FakeMachine m;
        m.disks = {usbReader("sdb", "8:16")};
        m.byId = {byIdLink};
        m.byUuid = {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d sdb"};
        m.fstab = {"UUID=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d /srv/cards ext4 noauto 0 0",
                   "UUID=ffffffff-4e5f-4a6b-8c7d-9e0f1a2b3c4d /home ext4 defaults 0 2"};
        QTest::newRow("a card that fstab names for a mount of its own; /home on a disk not there")
            << m << usbCard;
    }
    {
        // Btrfs shows a device number of its own; the source names the partition.
        FakeMachine m;
        // Device 0:51 is no disk of the machine, so only the source /dev/sdb1 ties / home to the
        // card.
        FakeDisk disk = usbReader("sdb", "8:16");
        disk.partitions = {{"sdb1", "8:17", {}}};
        m.disks = {disk};
        m.mounts = {"0:51 /dev/sdb1 /home"};
        QTest::newRow("removable disk with /home on btrfs") << m << QString();
    }
    {
        FakeMachine m;
        FakeDisk disk = usbReader("sdb", "8:16");
        // sdb1 holds dm-0 and dm-0 holds /, so the card carries the system through a holder.
        disk.partitions = {{"sdb1", "8:17", {"dm-0"}}};
        FakeDisk mapper = fakeDisk("dm-0", "virtual", "254:0");
        m.disks = {disk, mapper};
        m.mounts = {"254:0 /dev/mapper/vg-root /"};
        QTest::newRow("removable disk with / through the device mapper") << m << QString();
    }
    {
        FakeMachine m;
        FakeDisk disk = usbReader("sdb", "8:16");
        disk.partitions = {{"sdb1", "8:17", {}}, {"sdb2", "8:18", {}}};
        m.disks = {disk};
        // An active swap partition on the card keeps it out, just as a mount does.
        m.swaps = {"/dev/sdb2"};
        QTest::newRow("removable disk with active swap") << m << QString();
    }
    {
        // A swap file counts as swap on the disk of the file system that holds it.
        FakeMachine m;
        FakeDisk disk = usbReader("sdb", "8:16");
        // sdb1 takes the temporary directory's device number, so /swapfile laid out there sits on
        // the card.
        disk.partitions = {{"sdb1", kRootFileSystem, {}}};
        m.disks = {disk};
        m.swaps = {"/swapfile file"};
        QTest::newRow("removable disk with an active swap file") << m << QString();
    }
    // /dev/sdz9 names no disk of the machine, and the gone-file swap is not at its path, so
    // neither can be tied to a disk.
    for (const QString swap : {"/dev/sdz9", "/media/anna/CARD/swapfile gone-file"}) {
        // It may be on any disk: while it is active, none is offered.
        FakeMachine m;
        m.disks = {usbReader("sdb", "8:16")};
        m.swaps = {swap};
        QTest::addRow("a card beside an active swap that cannot be located: %s", qPrintable(swap))
            << m << QString();
    }
    {
        // An eMMC soldered in: mmcblk0 holds /home, its boot areas hold no file system, and
        // beside them an SD card is in its slot.
        FakeMachine m;
        // mmcblk0 is kept out by /home on its p1.
        FakeDisk emmc = fakeDisk("mmcblk0", "mmc", "179:0");
        emmc.partitions = {{"mmcblk0p1", "179:1", {}}};
        m.disks = {emmc};
        for (const QString area : {"mmcblk0boot0", "mmcblk0boot1"}) {
            // Each boot area is 8192 sectors, 4194304 bytes, more than ten volumes, so its size
            // alone does not keep it off the list.
            FakeDisk boot = fakeDisk(area, "mmc", area.endsWith('0') ? "179:8" : "179:16");
            boot.sectors = 8192;
            boot.model = "eMMC";
            m.disks << boot;
        }
        FakeDisk sd = fakeDisk("mmcblk1", "mmc", "179:24");
        sd.sectors = 62333952;
        sd.model = "SD32G";
        m.disks << sd;
        m.mounts = {"179:1 /dev/mmcblk0p1 /home"};
        QTest::newRow("eMMC boot areas beside an SD card")
            << m
            << "  1. /dev/mmcblk1\n"
               "     SD32G, 31914983424 bytes (31.9 GB), 77917 volumes\n";
    }
    {
        FakeMachine m;
        FakeDisk disk = usbReader("sdb", "8:16");
        // Read-only still offers the card, with a line saying so.
        disk.readOnly = true;
        disk.partitions = {{"sdb1", "8:17", {}}};
        m.disks = {disk};
        m.byLabel = {"GAMES sdb1"};
        QTest::newRow("read-only card")
            << m
            << "  1. /dev/sdb\n"
               "     Generic STORAGE DEVICE, 4009754624 bytes (4.0 GB), 9789 volumes\n"
               "     partition sdb1 \"GAMES\", not mounted\n"
               "     read-only (write-protected)\n";
    }
    {
        FakeMachine m;
        m.disks = {usbReader("sdb", "8:16")};
        // 799 sectors are 409088 bytes, 512 short of one volume.
        m.disks[0].sectors = kVolumeSize / 512 - 1;
        QTest::newRow("card smaller than one volume") << m << QString();
    }
    {
        FakeMachine m;
        FakeDisk one = usbReader("sdb", "8:16");
        // 800 sectors, 409600 bytes: exactly one volume.
        one.sectors = kVolumeSize / 512;
        FakeDisk two = usbReader("sdc", "8:32");
        two.vendor.clear();
        two.model.clear();
        // 1607 sectors are 822784 bytes: two volumes, and the remaining 3584 bytes make no third.
        two.sectors = 2 * kVolumeSize / 512 + 7;
        // sdc is listed before sdb here but is shown second, and both of its mounts are of the
        // whole disk 8:32.
        m.disks = {two, one};
        m.mounts = {"8:32 /dev/sdc /media/anna/disk", "8:32 /dev/sdc /mnt"};
        QTest::newRow("one volume exactly; a file system on a whole card; by name")
            << m
            << "  1. /dev/sdb\n"
               "     Generic STORAGE DEVICE, 409600 bytes (0.00 GB), 1 volume\n"
               "  2. /dev/sdc\n"
               "     822784 bytes (0.00 GB), 2 volumes\n"
               "     a file system on the whole card, mounted at /media/anna/disk and /mnt\n";
    }
}

// Builds the merged machine in a fresh temporary root, then compares the printed candidates with
// the row's text.
void CardChoiceTest::findCandidateCards() {
    QFETCH(FakeMachine, added);
    QFETCH(QString, expected);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    MachineBuilder builder(root.path());
    FakeMachine machine = baseMachine();
    machine.disks += added.disks;
    machine.mounts += added.mounts;
    machine.swaps += added.swaps;
    machine.byId += added.byId;
    machine.byLabel += added.byLabel;
    machine.byUuid += added.byUuid;
    machine.byPartUuid += added.byPartUuid;
    machine.fstab += added.fstab;
    machine.links += added.links;
    builder.addMachine(machine);
    // A QVERIFY failure inside the builder only returned from the builder, so this stops the case
    // before discovery runs on a half-built tree.
    if (QTest::currentTestFailed()) {
        return;
    }
    // The temporary directory is passed as the root in place of /.
    const auto cards = quillfen::findCandidateCards(root.path().toStdString(), kVolumeSize);
    QCOMPARE(QString::fromStdString(quillfen::describeCandidates(cards)), expected);
}

// device is "MAJ:MIN"; disk is the whole disk's kernel name, or empty when no disk has that
// number.
void CardChoiceTest::diskUse_data() {
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("disk");
    QTest::addColumn<QStringList>("systemUses");
    QTest::addColumn<QStringList>("mountPoints");

    // As the rows show, a partition gets the system uses of its whole disk, while mount points are
    // those of the device asked about and, for a disk, of its partitions.
    const QStringList system = {"/", "/boot/efi", "swap on /dev/sda3"};
    QTest::newRow("the system disk") << "8:0"
                                     << "sda" << system << QStringList{"/boot/efi", "/"};
    QTest::newRow("an unmounted partition of the system disk") << "8:3"
                                                               << "sda" << system << QStringList();
    QTest::newRow("a card with a mounted partition")
        << "8:16"
        << "sdb" << QStringList() << QStringList{"/media/anna/CF CARD"};
    QTest::newRow("that partition") << "8:17"
                                    << "sdb" << QStringList() << QStringList{"/media/anna/CF CARD"};
    // 7:0 belongs to no disk, so everything comes back empty.
    QTest::newRow("no disk of this machine")
        << "7:0" << QString() << QStringList() << QStringList();
}

void CardChoiceTest::diskUse() {
    QFETCH(QString, device);
    QFETCH(QString, disk);
    QFETCH(QStringList, systemUses);
    QFETCH(QStringList, mountPoints);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    FakeMachine machine = baseMachine();
    FakeDisk card = usbReader("sdb", "8:16");
    card.partitions = {{"sdb1", "8:17", {}}};
    machine.disks += card;
    // The escaped \040 is expected back as a blank in "CF CARD".
    machine.mounts += "8:17 /dev/sdb1 /media/anna/CF\\040CARD";
    MachineBuilder(root.path()).addMachine(machine);

    // Turns "8:17" into makedev(8, 17) for diskUseOf.
    const QStringList numbers = device.split(':');
    const quillfen::DiskUse use = quillfen::diskUseOf(
        root.path().toStdString(), makedev(numbers[0].toUInt(), numbers[1].toUInt()));
    const auto toList = [](const std::vector<std::string>& items) {
        QStringList list;
        for (const std::string& item : items) {
            list << QString::fromStdString(item);
        }
        return list;
    };
    QCOMPARE(QString::fromStdString(use.diskName), disk);
    QCOMPARE(toList(use.systemUses), systemUses);
    QCOMPARE(toList(use.mountPoints), mountPoints);
}

// A before of "-" means that no card.conf exists; an empty QByteArray means an existing file with
// no content.
void CardChoiceTest::writeCardSetting_data() {
    QTest::addColumn<QByteArray>("before");  // "-": no card.conf
    QTest::addColumn<QByteArray>("after");

    const QByteArray card = "card = /dev/disk/by-id/usb-Card-0:0\n";
    QTest::newRow("no file") << QByteArray("-") << card;
    QTest::newRow("empty file") << QByteArray() << card;
    QTest::newRow("comments and a volume size kept, card added")
        << QByteArray("# my reader\nvolume_size = 1M\n")
        << "# my reader\nvolume_size = 1M\n" + card;
    // The first card key is rewritten in place, blanks and all; "# card = old" is a comment and
    // stays.
    QTest::newRow("card line replaced in its place")
        << QByteArray("# the card\n  card=/dev/sdc  \nvolume_size = 8K\n# card = old\n")
        << "# the card\n" + card + "volume_size = 8K\n# card = old\n";
    // A line end is added to the last line before the card line is appended.
    QTest::newRow("last line without a line end")
        << QByteArray("volume_size = 8K") << "volume_size = 8K\n" + card;
    QTest::newRow("a second card line goes")
        << QByteArray("card = /a\nvolume_size = 8K\ncard = /b\n") << card + "volume_size = 8K\n";
    // Only the key "card" itself is matched, not a key that merely starts with it.
    QTest::newRow("a key that only begins with card is kept")
        << QByteArray("cards = 2\n") << "cards = 2\n" + card;
}

// Checks the written bytes, that no other file (hidden ones included) is left in the directory,
// and the modes: an existing 0600 file keeps 0600, and directories made for a new file are 0700.
void CardChoiceTest::writeCardSetting() {
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("config/Quillfen/card.conf");
    // The file is made 0600 first, so the later check proves that the mode was kept.
    if (before != "-") {
        QVERIFY(writeText(path, before));
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
    }
    const std::string error =
        quillfen::writeCardSetting(path.toStdString(), "/dev/disk/by-id/usb-Card-0:0");
    QCOMPARE(QString::fromStdString(error), QString());
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), after);
    QCOMPARE(QDir(dir.filePath("config/Quillfen")).entryList(QDir::Files | QDir::Hidden),
             QStringList{"card.conf"});
    if (before != "-") {
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        QCOMPARE(st.st_mode & 07777, mode_t(0600));
    } else {
        // The directories it made are private, as the XDG base directories ask.
        for (const QString made : {"config", "config/Quillfen"}) {
            struct stat st {};
            QCOMPARE(::stat(QFile::encodeName(dir.filePath(made)).constData(), &st), 0);
            QCOMPARE(st.st_mode & 07777, mode_t(0700));
        }
    }
    // A file that was valid stays valid, with the new card.
    if (quillfen::parseCardConfig(before == "-" ? "" : before.toStdString(), "card.conf")) {
        // If the old content parsed as valid, the new content must parse as well and name the new
        // card.
        const auto parsed = quillfen::parseCardConfig(after.toStdString(), "card.conf");
        QVERIFY2(parsed.value.has_value(), parsed.error.c_str());
        QCOMPARE(parsed.value->card.value_or(""), "/dev/disk/by-id/usb-Card-0:0");
    }
}

// typed is what the user enters, counted from 1; chosen is the index counted from 0; questions is
// the number of prompts shown.
void CardChoiceTest::askForCard_data() {
    QTest::addColumn<QByteArray>("typed");
    QTest::addColumn<int>("chosen");  // -1: none
    QTest::addColumn<int>("questions");

    QTest::newRow("first answer") << QByteArray("2\n") << 1 << 1;
    QTest::newRow("blanks around the number") << QByteArray("  3 \r\n") << 2 << 1;
    // Each of 0, 4, x, an empty line, -1 and a number too large for any integer is asked again;
    // the seventh prompt gets 1, so index 0.
    QTest::newRow("wrong answers asked again")
        << QByteArray("0\n4\nx\n\n-1\n99999999999999999999\n1\n") << 0 << 7;
    // End of input at the first prompt gives no choice, after one question.
    QTest::newRow("end of input") << QByteArray("") << -1 << 1;
    QTest::newRow("end of input after a wrong answer") << QByteArray("7\n") << -1 << 2;
    QTest::newRow("an answer without a line end") << QByteArray("3") << 2 << 1;
}

void CardChoiceTest::askForCard() {
    QFETCH(QByteArray, typed);
    QFETCH(int, chosen);
    QFETCH(int, questions);

    QByteArray input = typed;
    // An empty row reads from /dev/null instead, which ends input at once.
    std::FILE* in = ::fmemopen(input.data(), static_cast<std::size_t>(input.size()), "r");
    if (input.isEmpty()) {
        in = std::fopen("/dev/null", "r");
    }
    char* outText = nullptr;
    std::size_t outSize = 0;
    // open_memstream collects every prompt; outText and outSize are valid only after fclose, and
    // the buffer must be freed.
    std::FILE* out = ::open_memstream(&outText, &outSize);
    QVERIFY(in != nullptr && out != nullptr);
    // Three candidates, so only answers from 1 to 3 are accepted.
    const auto answer = quillfen::askForCard(3, in, out);
    std::fclose(in);
    std::fclose(out);
    const QString shown = QString::fromUtf8(outText, static_cast<qsizetype>(outSize));
    std::free(outText);
    QCOMPARE(answer.has_value() ? int(*answer) : -1, chosen);
    QCOMPARE(shown.count("Type its number (1 to 3)"), questions);
}

// Unlike QUILLFEN_ROOT_ONLY_MAIN, this runs for any user and creates no QCoreApplication.
QTEST_APPLESS_MAIN(CardChoiceTest)
#include "tst_cardchoice.moc"
