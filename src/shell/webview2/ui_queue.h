// Work for the UI thread, handed over from any thread through the window's message queue: every
// call into WebView2 must be made on the thread that owns the window.
#pragma once

#include <windows.h>

#include <functional>

namespace velmora::shell::wv2 {

inline constexpr UINT WM_VELMORA_TASK = WM_APP + 1;

// Queues `task` for the thread that owns `window`. False when the window is gone; the task is
// then dropped.
bool post_to_ui(HWND window, std::function<void()> task);

// For the window procedure: runs the task of one of our messages and says whether it was one.
bool run_ui_task(UINT message, WPARAM wparam, LPARAM lparam);

}  // namespace velmora::shell::wv2
