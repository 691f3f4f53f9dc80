// The operator view the sequencer reports through while it runs on a worker
// thread: every call is carried over to the window's thread and made there,
// in the order the sequencer made them.
#pragma once

#include <string>
#include <utility>

#include "desk/mailbox.h"
#include "sequencer/operator_view.h"

namespace varnholt {

class WindowThreadView final : public OperatorView {
 public:
  // mailbox: the window's; calls pending when it goes are dropped with it.
  WindowThreadView(Mailbox& mailbox, OperatorView& widgets) : m_mailbox(mailbox), m_widgets(widgets) {}

  void ClearLog() override {
    Deliver([](OperatorView& v) { v.ClearLog(); });
  }
  void AppendLogLine(const std::string& text) override {
    Deliver([text](OperatorView& v) { v.AppendLogLine(text); });
  }
  void ReplaceFirstLogLine(const std::string& text) override {
    Deliver([text](OperatorView& v) { v.ReplaceFirstLogLine(text); });
  }
  void SetSendLengthText(const std::string& text) override {
    Deliver([text](OperatorView& v) { v.SetSendLengthText(text); });
  }
  void SetProgressPos(int position) override {
    Deliver([position](OperatorView& v) { v.SetProgressPos(position); });
  }
  void ReportTransfer(const TransferProgress& progress) override {
    Deliver([progress](OperatorView& v) { v.ReportTransfer(progress); });
  }
  void ReportOpenFailure(const OpenFailure& failure) override {
    Deliver([failure](OperatorView& v) { v.ReportOpenFailure(failure); });
  }
  void ReportTarget(const MachineIdentity& machine) override {
    Deliver([machine](OperatorView& v) { v.ReportTarget(machine); });
  }
  void FinishUpdateSuccess() override {
    Deliver([](OperatorView& v) { v.FinishUpdateSuccess(); });
  }
  void FinishUpdateFailure(const FailureReason& reason) override {
    Deliver([reason](OperatorView& v) { v.FinishUpdateFailure(reason); });
  }

 private:
  // On the window's own thread (the start of an update, before any worker
  // runs) nothing can be queued ahead, so the call is made at once; from the
  // worker it is queued behind the calls before it.
  template <typename Call>
  void Deliver(Call call) {
    if (m_mailbox.OnWindowThread()) {
      call(m_widgets);
      return;
    }
    OperatorView& widgets = m_widgets;
    m_mailbox.Post([&widgets, call = std::move(call)] { call(widgets); });
  }

  Mailbox& m_mailbox;
  OperatorView& m_widgets;
};

}  // namespace varnholt
