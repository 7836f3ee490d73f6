#include "startup/modules.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/fd.h"
#include "base/mapping.h"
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
    base::Mapping image = base::Mapping::map(file.get(), length, PROT_READ, MAP_SHARED);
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
