#include "core_dump/frames.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace oak::core_dump {
namespace {

// A module file by the absolute path the core names (libdwfl checks its build id against the
// core's). Never a search of debuginfo folders or a download.
int open_module(Dwfl_Module*, void**, const char* module_name, Dwarf_Addr, char** file_name,
                Elf** elf) {
  *elf = nullptr;
  if (module_name == nullptr || module_name[0] != '/') return -1;
  const int fd = ::open(module_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat status;
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return -1;
  }
  *file_name = ::strdup(module_name);
  return fd;
}

// Separate debugging information is never looked for: the symbol tables of the modules
// themselves name the functions.
int no_debuginfo(Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*, GElf_Word,
                 char**) {
  return -1;
}

const Dwfl_Callbacks CALLBACKS = {
    .find_elf = open_module,
    .find_debuginfo = no_debuginfo,
    .section_address = nullptr,
    .debuginfo_path = nullptr,
};

// The libraries' last error; they give none (a null text) when nothing failed in them.
std::string text_or_unknown(const char* message) {
  return message != nullptr ? message : "unknown error";
}
std::string dwfl_error() { return text_or_unknown(::dwfl_errmsg(-1)); }
std::string elf_error() { return text_or_unknown(::elf_errmsg(-1)); }

// The module's file name: the core names a module by its path in one place and by the name it
// was loaded under in another, and the folder says nothing about the build.
std::string file_name_of(const char* name) {
  std::string_view path = name != nullptr ? name : "";
  if (const std::size_t slash = path.rfind('/');
      slash != std::string_view::npos && slash + 1 < path.size()) {
    path.remove_prefix(slash + 1);
  }
  return path.empty() ? std::string("?") : std::string(path);
}

std::string demangled(const char* name) {
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> readable(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

std::string hex(const unsigned char* bytes, int count) {
  std::string text;
  text.reserve(static_cast<std::size_t>(count) * 2);
  for (int index = 0; index < count; ++index) text += fmt::format("{:02x}", bytes[index]);
  return text;
}

struct Unwinding {
  Dwfl* dwfl;
  std::chrono::steady_clock::time_point deadline;
  std::vector<CrashFrame> frames;
};

CrashFrame frame_at(Dwfl* dwfl, Dwarf_Addr pc, bool activation) {
  // A return address points after its call; looking it up as it is may name the next function.
  const Dwarf_Addr lookup = activation ? pc : pc - 1;
  Dwfl_Module* module = ::dwfl_addrmodule(dwfl, lookup);
  CrashFrame frame;
  if (module == nullptr) {
    frame.module = file_name_of(nullptr);
    frame.module_offset = pc;
    return frame;
  }
  Dwarf_Addr start = 0;
  const char* name =
      ::dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
  frame.module = file_name_of(name);
  const unsigned char* build_id = nullptr;
  GElf_Addr build_id_address = 0;
  if (const int length = ::dwfl_module_build_id(module, &build_id, &build_id_address); length > 0) {
    frame.build_id = hex(build_id, length);
  }
  // The offset from the module's load bias, so that it is an address in the file's own terms
  // for anyone who symbolises it; without the file, from the module's lowest address.
  Dwarf_Addr bias = 0;
  frame.module_offset = ::dwfl_module_getelf(module, &bias) != nullptr ? pc - bias : pc - start;
  if (const char* function = ::dwfl_module_addrname(module, lookup)) {
    frame.function = demangled(function);
  }
  return frame;
}

int on_frame(Dwfl_Frame* state, void* argument) {
  auto& unwinding = *static_cast<Unwinding*>(argument);
  Dwarf_Addr pc = 0;
  bool activation = false;
  if (!::dwfl_frame_pc(state, &pc, &activation)) return DWARF_CB_ABORT;
  unwinding.frames.push_back(frame_at(unwinding.dwfl, pc, activation));
  if (unwinding.frames.size() >= MAX_FRAMES ||
      std::chrono::steady_clock::now() >= unwinding.deadline) {
    return DWARF_CB_ABORT;
  }
  return DWARF_CB_OK;
}

// Only the first thread is unwound: the kernel writes the thread that took the signal first.
int on_thread(Dwfl_Thread* thread, void* argument) {
  (void)::dwfl_thread_getframes(thread, on_frame, argument);
  return DWARF_CB_ABORT;
}

}  // namespace

Result<std::vector<CrashFrame>> crashing_thread_frames(
    int core_fd, const std::optional<std::string>& executable,
    std::chrono::steady_clock::time_point deadline) {
  ::elf_version(EV_CURRENT);
  // Read, not mapped: a core of several hundred MiB must fit the helper's address space cap.
  const std::unique_ptr<Elf, decltype(&::elf_end)> elf(::elf_begin(core_fd, ELF_C_READ, nullptr),
                                                       &::elf_end);
  if (!elf) return fail("the core cannot be read", {elf_error()});
  const std::unique_ptr<Dwfl, decltype(&::dwfl_end)> dwfl(::dwfl_begin(&CALLBACKS), &::dwfl_end);
  if (!dwfl) return fail("the unwinder cannot start", {dwfl_error()});
  if (::dwfl_core_file_report(dwfl.get(), elf.get(), executable ? executable->c_str() : nullptr) <
      0) {
    return fail("the core's modules cannot be read", {dwfl_error()});
  }
  ::dwfl_report_end(dwfl.get(), nullptr, nullptr);
  if (::dwfl_core_file_attach(dwfl.get(), elf.get()) < 0) {
    return fail("the core's threads cannot be read", {dwfl_error()});
  }
  Unwinding unwinding{dwfl.get(), deadline, {}};
  (void)::dwfl_getthreads(dwfl.get(), on_thread, &unwinding);
  if (unwinding.frames.empty()) return fail("no frame could be unwound", {dwfl_error()});
  return std::move(unwinding.frames);
}

}  // namespace oak::core_dump
