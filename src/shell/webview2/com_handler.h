// One small COM object for every completion and event handler WebView2 calls back: IUnknown with
// the handler's own interface id, and Invoke forwarded to a function.
#pragma once

#include <atomic>
#include <functional>

#include "shell/webview2/webview2_abi.h"

namespace velmora::shell::wv2 {

// IUnknown's well-known interface id; QueryInterface answers to it and to the handler's own Iid.
inline constexpr IID IID_IUnknownSelf{0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Args must match the parameters of Interface::Invoke, or the override does not compile. Each
// alias below pairs an interface with its id and that signature.
template <class Interface, const IID& Iid, class... Args>
class Handler final : public Interface {
 public:
  using Function = std::function<HRESULT(Args...)>;
  // The caller owns the one reference it gets; WebView2 takes its own.
  static Interface* make(Function fn) { return new Handler(std::move(fn)); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    // Any other id is refused; the pointer handed out carries a new reference.
    if (IsEqualIID(riid, IID_IUnknownSelf) || IsEqualIID(riid, Iid)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    // The object deletes itself when the last reference goes; left is read before delete, since
    // refs_ is gone afterwards.
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    try {
      // No exception may cross into WebView2, so any exception becomes E_FAIL; a handler made
      // without a function reports success.
      return fn_ ? fn_(args...) : S_OK;
    } catch (...) {
      return E_FAIL;
    }
  }

 private:
  explicit Handler(Function fn) : fn_(std::move(fn)) {}
  // Starts at 1, the reference that make returns.
  std::atomic<ULONG> refs_{1};
  Function fn_;
};

using EnvironmentCompleted = Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                     IID_EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>;
using ControllerCompleted = Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                    IID_ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>;
using WebMessageReceived = Handler<ICoreWebView2WebMessageReceivedEventHandler, IID_WebMessageReceivedEventHandler,
                                   ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>;
using ExecuteScriptCompleted =
    Handler<ICoreWebView2ExecuteScriptCompletedHandler, IID_ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>;
using AddScriptCompleted = Handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                                   IID_AddScriptCompletedHandler, HRESULT, LPCWSTR>;
using NavigationCompleted = Handler<ICoreWebView2NavigationCompletedEventHandler, IID_NavigationCompletedEventHandler,
                                    ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*>;

// Holds one reference to a COM object and releases it.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  explicit ComRef(T* adopted) : p_(adopted) {}
  // With copying deleted, no move is generated either, so each held reference has exactly one
  // owner.
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() { reset(); }
  void reset(T* adopted = nullptr) {
    if (p_) p_->Release();
    p_ = adopted;
  }
  // Releases any held object and exposes the slot for a call that writes an owned pointer into it,
  // as COM out-parameters do.
  T** put() {
    reset();
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

}  // namespace velmora::shell::wv2
