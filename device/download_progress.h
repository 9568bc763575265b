// How far a firmware download has come, for programs that want to show it
// (the command-line tool).  Not part of the C API: DownloadTarget is one
// blocking call, and a client of the shared library only sees its result.
//
// The observer is process-wide and called on the thread that runs the
// download, between two transfers; it must return quickly and must not
// call back into the library.
#pragma once

#include <cstdint>
#include <functional>

namespace vendlink {

enum class DownloadStage : uint8_t {
    loading,   // done / total bytes of the image written into the box
    starting,  // the image is in; the processor leaves reset
    waiting,   // done / total attempts to reach the started firmware
};

using DownloadObserver = std::function<void(DownloadStage stage, uint32_t done, uint32_t total)>;

// Replaces the observer (an empty one: none).
void set_download_observer(DownloadObserver observer);
// Called by the download code.
void report_download(DownloadStage stage, uint32_t done, uint32_t total);

}  // namespace vendlink
