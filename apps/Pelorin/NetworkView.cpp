#include "apps/Pelorin/NetworkView.h"

#include <utility>

namespace Pelorin::App {

NetworkView::NetworkView() = default;

void NetworkView::setStatus(std::string text) {
  status_ = std::move(text);
  statusFrames_ = 12;
}

void NetworkView::handleKey(int) {}

void NetworkView::onMouse(int, int, int, int, void*) {}

void NetworkView::draw(Core::Mind::Mind&) { ++drawCalls_; }

void NetworkView::ensureWindow() {}

void NetworkView::layout(const Core::Mind::MindViewSnapshot&) {}

}  // namespace Pelorin::App
