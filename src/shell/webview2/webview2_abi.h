// Our own declarations of the few WebView2 COM interfaces the window shell uses. No SDK can be
// installed on the build machines, so these are written from the interface facts alone: every
// method in its vtable slot, slots we never call included, so the ones we do call land right.
#pragma once

#include <windows.h>
#include <eventtoken.h>
#include <unknwn.h>

namespace velmora::shell::wv2 {

// 4 bytes in this order: alpha, red, green, blue.
struct Color {
  // Field order is the byte order: the shell builds Color{255, r, g, b}, so the first value is
  // alpha, 255 for an opaque background.
  BYTE A, R, G, B;
};

// Declared ahead because the handler interfaces below take pointers to these before their full
// definitions appear.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2Settings;
struct ICoreWebView2WebMessageReceivedEventArgs;
struct ICoreWebView2NavigationCompletedEventArgs;

// The handlers we implement: one Invoke after IUnknown.
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  // The environment pointer is borrowed for the call: the shell checks both a failed result and a
  // null pointer first, then AddRefs it before storing it.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* environment) = 0;
};
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  // The shell ignores this once the window is gone; otherwise a failed result or a null controller
  // counts as a start-up failure, and a good one is AddRef'd before it is kept.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* controller) = 0;
};
struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
  // The shell reads the message with TryGetWebMessageAsString, frees the returned text with
  // CoTaskMemFree and answers S_OK on every path.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};
struct ICoreWebView2ExecuteScriptCompletedHandler : IUnknown {
  // The shell passes a handler whose Invoke ignores both the result and the JSON, so scripts run
  // without anyone waiting on their value.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR result_json) = 0;
};
struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
  // In the shell this completion is what starts the first navigation, so the bridge script is
  // registered before any page loads; the returned id is not kept.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR id) = 0;
};
struct ICoreWebView2NavigationCompletedEventHandler : IUnknown {
  // The shell reads get_IsSuccess here to finish the waiting page load, treating a missing args
  // pointer as a failure.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs* args) = 0;
};

// IUnknown fills slots 0 to 2, so every interface here starts at 3. Of this one the shell calls
// only CreateCoreWebView2Controller, with the host window as parent.
struct ICoreWebView2Environment : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;  // 3
  virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IUnknown*, int, LPCWSTR, LPCWSTR, IUnknown**) = 0;  // 4
  virtual HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) = 0;                           // 5
  virtual HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(IUnknown*, EventRegistrationToken*) = 0;  // 6
  virtual HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken) = 0;           // 7
};

// The shell uses put_IsVisible, put_Bounds, NotifyParentWindowPositionChanged, Close and
// get_CoreWebView2; the others hold get_CoreWebView2 at slot 25.
struct ICoreWebView2Controller : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) = 0;                              // 3
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;                               // 4
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;                                  // 5
  // Bounds are by value, in the parent's client coordinates; for a frameless window that is not
  // maximised, the shell's 5-logical-pixel border at 192 DPI insets the client rectangle by
  // MulDiv(5, 192, 96) = 10 pixels on each side.
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;                                   // 6
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* factor) = 0;                            // 7
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double factor) = 0;                             // 8
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown*, EventRegistrationToken*) = 0; // 9
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken) = 0;          // 10
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double factor) = 0;        // 11
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;                                     // 12
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown*, EventRegistrationToken*) = 0;  // 13
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken) = 0;           // 14
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown*, EventRegistrationToken*) = 0;            // 15
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken) = 0;                     // 16
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown*, EventRegistrationToken*) = 0;           // 17
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken) = 0;                    // 18
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown*, EventRegistrationToken*) = 0;  // 19
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken) = 0;           // 20
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) = 0;                            // 21
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) = 0;                             // 22
  // The shell calls this on every WM_MOVE of the host window.
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;                       // 23
  // Called on WM_DESTROY after the event handlers are removed and before the references are
  // dropped.
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;                                                   // 24
  // Hands back a new reference through the out pointer; the shell writes it straight into its
  // ComRef and fails start-up when the call fails or yields null.
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) = 0;                 // 25
};

// Reached only through QueryInterface with IID_Controller2; it extends the controller, so its two
// methods follow slot 25. When the query fails, the background colour is not set through this
// interface.
struct ICoreWebView2Controller2 : ICoreWebView2Controller {
  virtual HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(Color* color) = 0;  // 26
  // Takes the colour by value; the shell sends it only when the window options carry a parseable
  // background colour.
  virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color color) = 0;   // 27
};

// The shell turns off the status bar, DevTools and default context menus through three of the put_
// setters; the getters are there to hold their slots.
struct ICoreWebView2Settings : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) = 0;                  // 3
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) = 0;                   // 4
  virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL*) = 0;              // 5
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) = 0;               // 6
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) = 0;   // 7
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) = 0;    // 8
  virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL*) = 0;               // 9
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) = 0;                // 10
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL*) = 0;               // 11
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL) = 0;                // 12
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL*) = 0;    // 13
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL) = 0;     // 14
};

// Only slot 38 of the ninth settings interface is used; the slots between are never called, so
// they are declared as placeholders that keep the count.
struct ICoreWebView2Settings9 : ICoreWebView2Settings {
  // Slots 15 to 37 are 23 entries: one more or fewer and the call meant for slot 38 would land on
  // a neighbouring method.
  virtual HRESULT STDMETHODCALLTYPE slot15() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot16() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot17() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot18() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot19() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot20() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot21() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot22() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot23() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot24() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot25() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot26() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot27() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot28() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot29() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot30() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot31() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot32() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot33() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot34() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot35() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot36() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot37() = 0;
  // Called with TRUE only when QueryInterface for IID_Settings9 succeeds, so runtimes without it
  // fall back to the page's drag message.
  virtual HRESULT STDMETHODCALLTYPE put_IsNonClientRegionSupportEnabled(BOOL) = 0;   // 38
};

// The shell calls get_Settings, Navigate, AddScriptToExecuteOnDocumentCreated, ExecuteScript,
// PostWebMessageAsJson and the add_/remove_ pairs for NavigationCompleted and WebMessageReceived;
// slot 35 ends what is declared.
struct ICoreWebView2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;        // 3
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;                                // 4
  // Takes a URI; the shell passes the page's file URI as a wide string and treats a failed result
  // as a failed page load.
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;                                  // 5
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) = 0;                         // 6
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(IUnknown*, EventRegistrationToken*) = 0;  // 7
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken) = 0;           // 8
  virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(IUnknown*, EventRegistrationToken*) = 0;      // 9
  virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken) = 0;               // 10
  virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(IUnknown*, EventRegistrationToken*) = 0;       // 11
  virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken) = 0;                // 12
  virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(IUnknown*, EventRegistrationToken*) = 0;      // 13
  virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken) = 0;               // 14
  // The token written here is stored and handed back to remove_NavigationCompleted when the window
  // is destroyed.
  virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                                            EventRegistrationToken* token) = 0;      // 15
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken) = 0;          // 16
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(IUnknown*, EventRegistrationToken*) = 0;   // 17
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken) = 0;            // 18
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(IUnknown*, EventRegistrationToken*) = 0;  // 19
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken) = 0;           // 20
  virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(IUnknown*, EventRegistrationToken*) = 0;       // 21
  virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken) = 0;                // 22
  virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(IUnknown*, EventRegistrationToken*) = 0;       // 23
  virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken) = 0;                // 24
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(IUnknown*, EventRegistrationToken*) = 0;             // 25
  virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken) = 0;                      // 26
  // The script is the shell's injected bridge script, registered once when the controller arrives.
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;       // 27
  virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) = 0;                // 28
  // In the shell only evaluate_script reaches this, posted to the UI thread and skipped when the
  // web view is already gone.
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) = 0;  // 29
  virtual HRESULT STDMETHODCALLTYPE CapturePreview(int format, IUnknown* stream, IUnknown* handler) = 0;   // 30
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;                                                          // 31
  // PageChannel's replies come out here as JSON text on the UI thread, and only while the web view
  // exists.
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;                                // 32
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) = 0;                              // 33
  // Registered with the same token pattern as NavigationCompleted and removed on WM_DESTROY.
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;             // 34
  virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken) = 0;                 // 35
};

struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;                    // 3
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) = 0;            // 4
  // The caller owns the returned string and frees it with CoTaskMemFree, as the shell does after
  // narrowing it.
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) = 0;        // 5
};

struct ICoreWebView2NavigationCompletedEventArgs : IUnknown {
  // The shell takes any nonzero BOOL as success; when args is null, success stays FALSE.
  virtual HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) = 0;        // 3
  virtual HRESULT STDMETHODCALLTYPE get_WebErrorStatus(int* status) = 0;     // 4
  virtual HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) = 0;        // 5
};

// Interface identifiers.
inline constexpr IID IID_Environment{0xB96D755E, 0x0319, 0x4E92, {0xA2, 0x96, 0x23, 0x43, 0x6F, 0x46, 0xA1, 0xFC}};
inline constexpr IID IID_Controller{0x4D00C0D1, 0x9434, 0x4EB6, {0x80, 0x78, 0x86, 0x97, 0xA5, 0x60, 0x33, 0x4F}};
// The shell passes this and IID_Settings9 to QueryInterface; a mismatch only makes the query fail,
// and the optional colour or drag-region setting is skipped.
inline constexpr IID IID_Controller2{0xC979903E, 0xD4CA, 0x4228, {0x92, 0xEB, 0x47, 0xEE, 0x3F, 0xA9, 0x6E, 0xAB}};
inline constexpr IID IID_WebView{0x76ECEACB, 0x0462, 0x4D94, {0xAC, 0x83, 0x42, 0x3A, 0x67, 0x93, 0x77, 0x5E}};
inline constexpr IID IID_Settings{0xE562E4F0, 0xD7FA, 0x43AC, {0x8D, 0x71, 0xC0, 0x51, 0x50, 0x49, 0x9F, 0x00}};
inline constexpr IID IID_Settings9{0x0528A73B, 0xE92D, 0x49F4, {0x92, 0x7A, 0xE5, 0x47, 0xDD, 0xDA, 0xA3, 0x7D}};
inline constexpr IID IID_WebMessageReceivedEventArgs{0x0F99A40C, 0xE962, 0x4207, {0x9E, 0x92, 0xE3, 0xD5, 0x42, 0xEF, 0xF8, 0x49}};
inline constexpr IID IID_NavigationCompletedEventArgs{0x30D68B7D, 0x20D9, 0x4752, {0xA9, 0xCA, 0xEC, 0x84, 0x48, 0xFB, 0xB5, 0xC1}};
// One identifier for each handler interface declared above, in the same order.
inline constexpr IID IID_EnvironmentCompletedHandler{0x4E8A3389, 0xC9D8, 0x4BD2, {0xB6, 0xB5, 0x12, 0x4F, 0xEE, 0x6C, 0xC1, 0x4D}};
inline constexpr IID IID_ControllerCompletedHandler{0x6C4819F3, 0xC9B7, 0x4260, {0x81, 0x27, 0xC9, 0xF5, 0xBD, 0xE7, 0xF6, 0x8C}};
inline constexpr IID IID_WebMessageReceivedEventHandler{0x57213F19, 0x00E6, 0x49FA, {0x8E, 0x07, 0x89, 0x8E, 0xA0, 0x1E, 0xCB, 0xD2}};
inline constexpr IID IID_ExecuteScriptCompletedHandler{0x49511172, 0xCC67, 0x4BCA, {0x99, 0x23, 0x13, 0x71, 0x12, 0xF4, 0xC4, 0xCC}};
inline constexpr IID IID_AddScriptCompletedHandler{0xB99369F3, 0x9B11, 0x47B5, {0xBC, 0x6F, 0x8E, 0x78, 0x95, 0xFC, 0xEA, 0x17}};
inline constexpr IID IID_NavigationCompletedEventHandler{0xD33A35BF, 0x1C49, 0x4F98, {0x93, 0xAB, 0x00, 0x6E, 0x05, 0x33, 0xFE, 0x1C}};

// The WebView2 Runtime's stable channel, as EdgeUpdate knows it.
inline constexpr const wchar_t* RUNTIME_CLIENT_GUID = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

}  // namespace velmora::shell::wv2
