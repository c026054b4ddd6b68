#include "support/mode_bits.hpp"

#include <linux/capability.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace ambrel::testing {
namespace {

// The capabilities that let a thread pass over permission bits; all below 32, so in the first word.
constexpr std::uint32_t kOverrideMask = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);

struct ThreadCapabilities {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
};

// The calling thread's capabilities (pid 0 names the calling thread, not the process).
bool read_capabilities(ThreadCapabilities& caps) { return ::syscall(SYS_capget, &caps.header, caps.data) == 0; }

bool write_capabilities(ThreadCapabilities& caps) {
    caps.header = {_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &caps.header, caps.data) == 0;
}

std::string failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

ModeBitsBind::ModeBitsBind() {
    ThreadCapabilities caps;
    if (!read_capabilities(caps)) {
        why_not_ = failed("cannot read the thread's capabilities");
        return;
    }
    if ((caps.data[0].effective & kOverrideMask) == 0) return;

    const int securebits = ::prctl(PR_GET_SECUREBITS);
    if (securebits < 0) {
        why_not_ = failed("cannot read the thread's security bits");
        return;
    }
    // First the bit that binds what the thread starts, while CAP_SETPCAP still allows it; it is not
    // locked, so the destructor can take it back.
    if (::prctl(PR_SET_SECUREBITS, static_cast<unsigned long>(securebits) | SECBIT_NOROOT) != 0) {
        why_not_ = failed("cannot keep started programs from regaining root's capabilities");
        return;
    }
    saved_securebits_ = securebits;
    for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) saved_effective_[i] = caps.data[i].effective;
    changed_ = true;
    caps.data[0].effective &= ~kOverrideMask;
    if (!write_capabilities(caps)) {
        why_not_ = failed("cannot drop the file permission capabilities");
        return;
    }
    ThreadCapabilities now;
    if (!read_capabilities(now) || (now.data[0].effective & kOverrideMask) != 0) {
        why_not_ = "the file permission capabilities are still effective";
    }
}

ModeBitsBind::~ModeBitsBind() {
    if (!changed_) return;
    // The permitted set was never touched, so the effective set may take back what it had.
    ThreadCapabilities caps;
    bool restored = read_capabilities(caps);
    if (restored) {
        for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) caps.data[i].effective = saved_effective_[i];
        restored = write_capabilities(caps);
    }
    if (!restored) ADD_FAILURE() << failed("cannot give the thread its capabilities back");
    if (::prctl(PR_SET_SECUREBITS, static_cast<unsigned long>(saved_securebits_)) != 0) {
        ADD_FAILURE() << failed("cannot give the thread its security bits back");
    }
}

}  // namespace ambrel::testing
