#include "startup/modules.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

#include "base/fd.h"
#include "base/medium_sys.h"
#include "base/sys.h"

const char* const storage_modules[] = {
    "kernel/fs/ext2/ext2.ko",
    "kernel/fs/ext3/ext3.ko",
    "kernel/drivers/ide/ide-core.ko",
    "kernel/drivers/ide/ide-generic.ko",
    "kernel/drivers/ide/ide-disk.ko",
    "kernel/drivers/cdrom/cdrom.ko",
    "kernel/drivers/ide/ide-cd.ko",
    "kernel/drivers/scsi/scsi_mod.ko",
    "kernel/drivers/scsi/scsi_wait_scan.ko",
    "kernel/drivers/scsi/sd_mod.ko",
    "kernel/drivers/ata/libata.ko",
    "kernel/drivers/ata/ahci.ko",
    "kernel/drivers/ata/ata_piix.ko",
    "kernel/drivers/ata/pata_sis.ko",
    "kernel/drivers/ata/pdc_adma.ko",
    "kernel/drivers/ata/sata_mv.ko",
    "kernel/drivers/ata/sata_nv.ko",
    "kernel/drivers/ata/sata_promise.ko",
    "kernel/drivers/ata/sata_qstor.ko",
    "kernel/drivers/ata/sata_sil24.ko",
    "kernel/drivers/ata/sata_sil.ko",
    "kernel/drivers/ata/sata_sis.ko",
    "kernel/drivers/ata/sata_svw.ko",
    "kernel/drivers/ata/sata_sx4.ko",
    "kernel/drivers/ata/sata_uli.ko",
    "kernel/drivers/ata/sata_via.ko",
    "kernel/drivers/ata/sata_vsc.ko",
    "kernel/drivers/ata/pata_marvell.ko",
    nullptr,
};

const char* const usb_modules[] = {
    "kernel/drivers/usb/core/usbcore.ko",
    "kernel/drivers/usb/host/uhci-hcd.ko",
    "kernel/drivers/usb/host/ohci-hcd.ko",
    "kernel/drivers/usb/host/ehci-hcd.ko",
    "kernel/drivers/usb/input/usbhid.ko",
    "kernel/drivers/usb/storage/usb-storage.ko",
    nullptr,
};

namespace {

// A read-only shared mapping of a whole file; unmapped when destroyed.
// Move-only; holds nothing after a failed mapping.
class FileMapping {
public:
    FileMapping() = default;
    FileMapping(FileMapping&& other) noexcept
        : data_(std::exchange(other.data_, MAP_FAILED)), length_(other.length_) {}
    FileMapping& operator=(FileMapping&& other) noexcept {
        if (this != &other) {
            reset();
            data_ = std::exchange(other.data_, MAP_FAILED);
            length_ = other.length_;
        }
        return *this;
    }
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;
    ~FileMapping() { reset(); }

    // Maps length bytes of fd from offset 0; the result holds nothing on failure.
    [[nodiscard]] static FileMapping map_read_only(int fd, size_t length) {
        FileMapping mapping;
        mapping.data_ = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
        mapping.length_ = length;
        return mapping;
    }

    // True when a mapping is held.
    bool valid() const { return data_ != MAP_FAILED; }
    const void* data() const { return data_; }
    size_t length() const { return length_; }
    // Unmaps what is held, if anything.
    void reset() {
        if (valid()) munmap(std::exchange(data_, MAP_FAILED), length_);
    }

private:
    void* data_ = MAP_FAILED;
    size_t length_ = 0;
};

// The running kernel's release (uname(2)); empty when it cannot be queried.
std::string kernel_release() {
    struct utsname system;
    return uname(&system) == 0 ? std::string(system.release) : std::string();
}

// init_module(2) with an image in memory and an empty parameter string.
[[nodiscard]] bool init_module_image(const void* image, size_t length) {
    return syscall(SYS_init_module, image, length, "") == 0;
}

// Hands one module file to the kernel, printing a line when the file cannot
// be read (the kernel's own verdict is not looked at: an already loaded
// module or a missing device is no reason to stop).
void load_module(const std::string& directory, const char* entry) {
    base::Fd file(base::open_retry((directory + entry).c_str(), O_RDONLY));
    if (!file.valid()) {
        printf("ERROR: could not load module %s: file not found\n", entry);
        return;
    }
    uint64_t length = 0;
    if (!base::file_size(file.get(), &length)) {
        printf("ERROR: could not load module %s\n", entry);
        return;
    }
    FileMapping image = FileMapping::map_read_only(file.get(), length);
    if (!image.valid()) {
        printf("ERROR: could not load module %s\n", entry);
        return;
    }
    // The image goes to the kernel straight from the mapping, uncopied.
    (void)init_module_image(image.data(), image.length());
}

}  // namespace

void load_modules(const char* const* list) {
    const std::string directory = "/lib/modules/" + kernel_release() + "/";
    for (; *list != nullptr; ++list) load_module(directory, *list);
}
