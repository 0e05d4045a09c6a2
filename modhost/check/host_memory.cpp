#include "host_memory.h"

#include <cstdint>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace check {

namespace {

std::size_t page_size() {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
#else
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
}

}  // namespace

PagedText::PagedText(const std::string& text) {
    const std::size_t page = page_size();
    size_ = (text.size() + 1 + page - 1) / page * page;
#if defined(_WIN32)
    void* at = VirtualAlloc(nullptr, size_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
#else
    void* at = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) at = nullptr;
#endif
    if (at == nullptr) return;
    pages_ = static_cast<char*>(at);
    std::memcpy(pages_, text.c_str(), text.size() + 1);
#if defined(_WIN32)
    DWORD was = 0;
    VirtualProtect(pages_, size_, PAGE_READONLY, &was);
#else
    mprotect(pages_, size_, PROT_READ);
#endif
}

bool PagedText::contains(const void* address) const {
    const auto at = reinterpret_cast<std::uintptr_t>(address), start = reinterpret_cast<std::uintptr_t>(pages_);
    return pages_ != nullptr && at >= start && at < start + size_;
}

void PagedText::release() {
    if (pages_ == nullptr) return;
#if defined(_WIN32)
    VirtualFree(pages_, 0, MEM_RELEASE);
#else
    munmap(pages_, size_);
#endif
    pages_ = nullptr;
}

namespace {

struct Start {
    void (*body)(void*);
    void* context;
};

#if defined(_WIN32)
DWORD WINAPI start_thread(void* s) {
#else
void* start_thread(void* s) {
#endif
    const Start& start = *static_cast<Start*>(s);
    start.body(start.context);
    return 0;
}

}  // namespace

bool run_on_stack(std::size_t stack, void (*body)(void*), void* context) {
    Start start{body, context};
#if defined(_WIN32)
    // The size as the stack's reservation, as a host's CreateThread gives it.
    HANDLE thread = CreateThread(nullptr, stack, start_thread, &start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) return false;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return true;
#else
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_t thread;
    const bool started =
        pthread_attr_setstacksize(&attributes, stack) == 0 &&
        pthread_create(&thread, &attributes, start_thread, &start) == 0;
    pthread_attr_destroy(&attributes);
    if (started) pthread_join(thread, nullptr);
    return started;
#endif
}

}  // namespace check
