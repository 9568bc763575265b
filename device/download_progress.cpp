#include "device/download_progress.h"

#include <mutex>

namespace vendlink {
namespace {

std::mutex g_mutex;
DownloadObserver g_observer;

}  // namespace

void set_download_observer(DownloadObserver observer) {
    std::lock_guard lock(g_mutex);
    g_observer = std::move(observer);
}

void report_download(DownloadStage stage, uint32_t done, uint32_t total) {
    DownloadObserver observer;
    {
        std::lock_guard lock(g_mutex);
        if (!g_observer) return;
        observer = g_observer;  // called without the lock: it may take its time
    }
    observer(stage, done, total);
}

}  // namespace vendlink
