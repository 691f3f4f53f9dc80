// Names for screen readers through the system's annotation service
// (IAccPropServices), which needs no accessibility object of our own.
#include "win32/accessible_names.h"

// The service's identifiers defined here: no import of oleacc.dll is needed for them.
#include <initguid.h>
#include <oleacc.h>

namespace varnholt::win32 {

void NameControlsFromLabels(HWND dialog, const std::vector<std::pair<int, int>>& controlAndLabel) {
  IAccPropServices* service = nullptr;
  if (FAILED(CoCreateInstance(CLSID_AccPropServices, nullptr, CLSCTX_INPROC_SERVER, IID_IAccPropServices,
                              reinterpret_cast<void**>(&service)))) {
    return;
  }
  for (const auto& [control, label] : controlAndLabel) {
    wchar_t name[256] = {};
    if (GetDlgItemTextW(dialog, label, name, 256) == 0) continue;
    service->SetHwndPropStr(GetDlgItem(dialog, control), static_cast<DWORD>(OBJID_CLIENT), CHILDID_SELF,
                            PROPID_ACC_NAME, name);
  }
  service->Release();
}

}  // namespace varnholt::win32
