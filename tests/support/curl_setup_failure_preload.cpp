// Loaded with LD_PRELOAD into a program under test, this library plays a libcurl that cannot set
// up: curl_multi_init answers NULL, as it does when it cannot allocate. Programs that do not use
// libcurl are not affected.
extern "C" void* curl_multi_init(void) { return nullptr; }
