/*
 * Implements the routing editor. Endpoint and toggle buttons are cut from two pictures at
 * reference-layout coordinates and are rescaled to the component's size. Connections are owned by
 * the editor and hold raw pointers to their source and destination buttons. Mouse events from the
 * buttons reach the editor as a mouse listener. mouseDown starts a rubber band or grabs a
 * connection, mouseDrag moves it, mouseEnter on a destination completes it, and mouseUp or a
 * double click cancels or deletes. Every edit or toggle click ends in rebuild(), which turns the
 * drawn state into block_ and broadcasts the update message. load() goes the other way and does
 * not rebuild.
 */
#include "app/PatchlaneDialog.h"

namespace koralin::panel {

namespace {
// The fixed colour of the rubber band and of the source dot while a drag is in progress.
constexpr juce::uint32 dragColour = 0xffffa500;

// cut clips sections from the pictures at reference size. reference gives buttons their unscaled
// place with no y offset.
juce::Rectangle<int> cut(const layout::Rect& r) { return {r.x, r.y, r.w, r.h}; }
ReferenceRect reference(const layout::Rect& r) { return {r.x, r.y, r.w, r.h, 0}; }
}  // namespace

juce::Rectangle<int> ReferenceRect::scaled(double sx, double sy) const
{
    // x and w scale by sx, y and h by sy, and the offset is added unscaled after rounding. For
    // example, {100,40,20,10,0} with sx=1.5 and sy=0.5 gives {150,20,30,5}.
    return {juce::roundToInt(x * sx), juce::roundToInt(y * sy) + yOffset, juce::roundToInt(w * sx),
            juce::roundToInt(h * sy)};
}

// ------------------------------------------------------------------ endpoints and toggles
ZRAPLButton::ZRAPLButton(const juce::String& name, int clientIndex, int channelIndex, bool isDestination,
                         ReferenceRect where)
    : juce::ImageButton(name), client(clientIndex), channel(channelIndex), destination(isDestination),
      reference(where)
{
    // endpoint() looks buttons up by this name, and colourFor() picks a connection's colour from
    // it.
    setName(name);
}

patchlane::Endpoint ZRAPLButton::endpoint() const
{
    return {static_cast<uint32_t>(client), static_cast<uint32_t>(channel), destination};
}

ZRAImageButton::ZRAImageButton(const juce::String& name, ReferenceRect where)
    : juce::ImageButton(name), reference(where)
{
    setName(name);
}

// ------------------------------------------------------------------ connections
ZRAPLConnectionPath::ZRAPLConnectionPath(ZRAPLButton* from, ZRAPLButton* to, juce::Point<float> control)
    : source(from), destination(to), colour(colourFor(from->getName())), savedColour(colour)
{
    // The curve uses the buttons' bounds at construction time, so load() follows this with
    // rebuildCurve().
    setCurve(from->getBounds().toFloat().getCentre(), control, to->getBounds().toFloat().getCentre());
}

// The substrings are tested in this order, and the first match wins. A name containing none of
// them gets the last colour.
juce::Colour ZRAPLConnectionPath::colourFor(const juce::String& sourceName)
{
    if (sourceName.contains("WDM"))
        return juce::Colour(0xffff0000);
    if (sourceName.contains("ASIO"))
        return juce::Colour(0xffffff00);
    if (sourceName.contains("Physic"))
        return juce::Colour(0xff008000);
    return juce::Colour(0xff000000);
}

void ZRAPLConnectionPath::setCurve(juce::Point<float> from, juce::Point<float> control, juce::Point<float> to)
{
    curve.clear();
    curve.startNewSubPath(from);
    curve.quadraticTo(control, to);
}

void ZRAPLConnectionPath::rebuildCurve()
{
    if (!hasBothEnds())
        return;
    // The control point comes from the top-left corners, the ends are the centres.
    const auto s = source->getPosition().toFloat();
    const auto d = destination->getPosition().toFloat();
    // The sign makes the control point lean toward the destination horizontally. For example, with
    // s=(100,50) and d=(40,130) the distance is 100 and the sign is -1, so the control point is
    // (50,70).
    const float sign = d.x < s.x ? -1.0f : 1.0f;
    const juce::Point<float> control{s.x + sign * s.getDistanceFrom(d) / 2.0f, s.y + 20.0f};
    setCurve(source->getBounds().toFloat().getCentre(), control, destination->getBounds().toFloat().getCentre());
}

// Only the source tracks a connected flag, so only it is freed. The object stays in connections_,
// but hasBothEnds() turns false, so painting, hit tests and rebuild skip it.
void ZRAPLConnectionPath::detach()
{
    if (source != nullptr)
        source->connected = false;
    source = nullptr;
    destination = nullptr;
    curve.clear();
}

void ZRAPLConnectionPath::highlight(std::function<void()> onEnd)
{
    onEnd_ = std::move(onEnd);
    // The current colour is kept so that endHighlight() can restore it.
    savedColour = colour;
    colour = juce::Colour(grabbedColour);
    startTimer(highlightMs);
}

void ZRAPLConnectionPath::endHighlight()
{
    // mouseUp calls this on every connection. The guard leaves the colour alone on any connection
    // that was not highlighted.
    if (!isTimerRunning())
        return;
    stopTimer();
    colour = savedColour;
}

void ZRAPLConnectionPath::timerCallback()
{
    // endHighlight stops the timer, so the callback runs once per highlight, then notifies the
    // editor so it can repaint.
    endHighlight();
    if (onEnd_)
        onEnd_();
}

bool ZRAPLConnectionPath::touches(juce::Line<float> segment) const
{
    // Detached connections never count as touched, so they cannot be grabbed or deleted again.
    if (!hasBothEnds())
        return false;
    return curve.intersectsLine(segment) || source->getBounds().toFloat().intersects(segment) ||
           destination->getBounds().toFloat().intersects(segment);
}

// ------------------------------------------------------------------ the editor
PatchlaneDialog::PatchlaneDialog(const juce::Image& unlit, const juce::Image& lit) : unlit_(unlit), lit_(lit)
{
    using namespace layout;
    // The lit picture's routing dot becomes each endpoint's hover image. The dot is empty when
    // there is no lit picture.
    dot_ = lit_.isValid() ? lit_.getClippedImage(cut(routingDotCut)) : juce::Image();

    for (const EndpointColumn& column : endpointColumns) {
        // The device-input client always goes to physicalIns_, whatever its direction. Any client
        // other than ASIO and device input goes to the WDM lists.
        auto& list = column.client == kDeviceInputClient ? physicalIns_
                     : column.client == kAsioClient      ? (column.destination ? asioDestinations_ : asioSources_)
                                                         : (column.destination ? wdmDestinations_ : wdmSources_);
        for (int row = 0; row < column.count; ++row) {
            // Names are the column prefix plus the 1-based row, so row 2 ends in "3".
            const juce::String name = juce::String(std::string(column.namePrefix)) + juce::String(row + 1);
            auto button = std::make_unique<ZRAPLButton>(name, column.client, row, column.destination,
                                                        reference(endpointRect(column, row)));
            // The images rescale with the button and need not keep proportions. Only the over
            // image is set, so an endpoint shows its dot only while hovered.
            button->setImages(false, true, false, juce::Image(), 1.0f, {}, dot_, 1.0f, {}, juce::Image(), 1.0f, {});
            button->addListener(this);
            // The mouse listener lets press, drag, enter and double-click events on a button reach
            // the editor, with e.eventComponent set to that button.
            button->addMouseListener(this, false);
            addAndMakeVisible(*button);
            list.push_back(std::move(button));
        }
    }

    auto makeToggle = [&](const char* name, const Rect& place, juce::Image normal, juce::Image over,
                          juce::Image down) {
        auto t = std::make_unique<ZRAImageButton>(name, reference(place));
        // Clicks flip the toggle's state, and buttonClicked then rebuilds from the new state.
        t->setClickingTogglesState(true);
        t->setImages(false, true, false, normal, 1.0f, {}, over, 1.0f, {}, down, 1.0f, {});
        t->addListener(this);
        addAndMakeVisible(*t);
        return t;
    };
    // An invalid picture yields empty sections, so the toggles are blank instead of clipping from
    // nothing.
    auto unlitCut = [&](const Rect& r) { return unlit_.isValid() ? unlit_.getClippedImage(cut(r)) : juce::Image(); };
    auto litCut = [&](const Rect& r) { return lit_.isValid() ? lit_.getClippedImage(cut(r)) : juce::Image(); };
    // Both mute toggles show the WDM toggle's pictures; "over" is the lit ASIO toggle.
    muteWdm_ = makeToggle("muteWDM", routingMuteWdm, unlitCut(routingMuteWdm), litCut(routingMuteAsio),
                          litCut(routingMuteWdm));
    muteAsio_ = makeToggle("muteASIO", routingMuteAsio, unlitCut(routingMuteWdm), litCut(routingMuteAsio),
                           litCut(routingMuteWdm));
    mixVirtual12_ = makeToggle("mixVirtual12", routingMixVirtual12, unlitCut(routingMixVirtual12), juce::Image(),
                               litCut(routingMixVirtual12));
    mixVirtual34_ = makeToggle("mixVirtual34", routingMixVirtual34, unlitCut(routingMixVirtual34), juce::Image(),
                               litCut(routingMixVirtual34));

    // The component starts at reference size, so the scale factors stay 1 until it is resized.
    setSize(routingReference.w, routingReference.h);
}

PatchlaneDialog::~PatchlaneDialog()
{
    // The buttons are members and outlive this body, so the editor unregisters itself from each
    // one.
    for (auto* list : {&physicalIns_, &wdmDestinations_, &wdmSources_, &asioDestinations_, &asioSources_})
        for (auto& b : *list) {
            b->removeMouseListener(this);
            b->removeListener(this);
        }
    for (auto* t : {muteWdm_.get(), muteAsio_.get(), mixVirtual12_.get(), mixVirtual34_.get()})
        t->removeListener(this);
}

ZRAPLButton* PatchlaneDialog::endpoint(const juce::String& name) const
{
    for (auto* list : {&physicalIns_, &wdmDestinations_, &wdmSources_, &asioDestinations_, &asioSources_})
        for (auto& b : *list)
            if (b->getName() == name)
                return b.get();
    return nullptr;
}

ZRAImageButton* PatchlaneDialog::toggle(const juce::String& name) const
{
    for (auto* t : {muteWdm_.get(), muteAsio_.get(), mixVirtual12_.get(), mixVirtual34_.get()})
        if (t->getName() == name)
            return t;
    return nullptr;
}

// The result is half of max(5, 2.5% of width). A width of 800 gives 10, and any width up to 200
// gives 2.5.
float PatchlaneDialog::strokeThickness() const { return juce::jmax(5.0f, 0.025f * float(getWidth())) / 2.0f; }

void PatchlaneDialog::clear()
{
    // Toggles change silently, so no rebuild or message follows, and block_ keeps its last value.
    for (auto* t : {muteWdm_.get(), muteAsio_.get(), mixVirtual12_.get(), mixVirtual34_.get()})
        t->setToggleState(false, juce::dontSendNotification);
    clearDrag();
    connections_.clear();
    // Only the source lists carry connected flags.
    for (auto* list : {&physicalIns_, &wdmSources_, &asioSources_})
        for (auto& b : *list)
            b->connected = false;
    repaint();
    resized();
}

void PatchlaneDialog::load(const MixerState& block)
{
    // load only adds: toggles are only switched on and connections are appended, so earlier state
    // stays unless clear() ran first.
    const patchlane::Patchlane drawn = patchlane::LoadPatchlane(block);
    if (drawn.muteWDM)
        muteWdm_->setToggleState(true, juce::dontSendNotification);
    if (drawn.muteASIO)
        muteAsio_->setToggleState(true, juce::dontSendNotification);
    for (const patchlane::Connection& c : drawn.connections) {
        const auto& sources = c.source.client == kDeviceInputClient ? physicalIns_
                              : c.source.client == kAsioClient      ? asioSources_
                                                                    : wdmSources_;
        // Every destination that is not ASIO maps to the WDM list.
        const auto& destinations = c.destination.client == kAsioClient ? asioDestinations_ : wdmDestinations_;
        // Records whose channel is beyond the built rows are dropped.
        if (c.source.channel >= sources.size() || c.destination.channel >= destinations.size())
            continue;
        ZRAPLButton* from = sources[c.source.channel].get();
        ZRAPLButton* to = destinations[c.destination.channel].get();
        auto connection = std::make_unique<ZRAPLConnectionPath>(from, to, juce::Point<float>());
        // This replaces the curve from the constructor with one built from the buttons' current
        // positions.
        connection->rebuildCurve();
        from->connected = true;
        connections_.push_back(std::move(connection));
    }
    if (drawn.mixVirtual12)
        mixVirtual12_->setToggleState(true, juce::dontSendNotification);
    if (drawn.mixVirtual34)
        mixVirtual34_->setToggleState(true, juce::dontSendNotification);
    repaint();
}

void PatchlaneDialog::rebuild()
{
    // Detached connections are left out, so a connection that was grabbed and released without a
    // target disappears from the records.
    patchlane::Patchlane p;
    for (const auto& c : connections_)
        if (c->hasBothEnds())
            p.connections.push_back({c->source->endpoint(), c->destination->endpoint()});
    p.muteWDM = muteWdm_->getToggleState();
    p.muteASIO = muteAsio_->getToggleState();
    p.mixVirtual12 = mixVirtual12_->getToggleState();
    p.mixVirtual34 = mixVirtual34_->getToggleState();
    block_ = patchlane::RebuildBlock(p);
    // Listeners receive the message after block_ is replaced, so block() already holds the new
    // records.
    sendActionMessage(patchlaneUpdateMessage);
}

void PatchlaneDialog::resized()
{
    const int w = getWidth(), h = getHeight();
    if (w <= 0 || h <= 0)
        return;
    // For example, twice the reference width gives sx=2. Width and height scale independently.
    const double sx = w / double(layout::routingReference.w);
    const double sy = h / double(layout::routingReference.h);
    if (unlit_.isValid())
        background_ = unlit_.rescaled(w, h, juce::Graphics::highResamplingQuality);
    for (auto* t : {muteWdm_.get(), muteAsio_.get(), mixVirtual12_.get(), mixVirtual34_.get()})
        t->setBounds(t->reference.scaled(sx, sy));
    for (auto* list : {&physicalIns_, &wdmDestinations_, &wdmSources_, &asioDestinations_, &asioSources_})
        for (auto& b : *list)
            b->setBounds(b->reference.scaled(sx, sy));
    // The buttons have just moved, so every curve is redrawn from the new positions.
    for (auto& c : connections_)
        c->rebuildCurve();
}

void PatchlaneDialog::paint(juce::Graphics& g)
{
    // Only the background is painted here. Connections are drawn in paintOverChildren so that they
    // cover the buttons.
    if (background_.isValid())
        g.drawImageAt(background_, 0, 0);
}

void PatchlaneDialog::paintOverChildren(juce::Graphics& g)
{
    const juce::PathStrokeType stroke(strokeThickness(), juce::PathStrokeType::mitered, juce::PathStrokeType::butt);
    for (const auto& c : connections_) {
        if (!c->hasBothEnds())
            continue;
        g.setColour(c->colour);
        // Dots over both buttons mark them as connected, in the connection's own colour.
        g.fillEllipse(c->source->getBounds().toFloat());
        g.fillEllipse(c->destination->getBounds().toFloat());
        g.strokePath(c->curve, stroke);
    }
    if (dragSource_ == nullptr)
        return;
    g.setColour(juce::Colour(dragColour));
    // The dot is skipped once mouseUp has zeroed the bounds, or when only a connection was
    // grabbed. The band is still drawn.
    if (!dragSourceBounds_.isEmpty())
        g.fillEllipse(dragSourceBounds_);
    juce::Path drag;
    drag.startNewSubPath(dragStart_);
    drag.quadraticTo(dragControl_, dragEnd_);
    g.strokePath(drag, stroke);
}

// Every toggle or endpoint click rebuilds the records.
void PatchlaneDialog::buttonClicked(juce::Button*) { rebuild(); }

void PatchlaneDialog::clearDrag()
{
    dragSource_ = nullptr;
    grabbed_ = nullptr;
    dragStart_ = dragControl_ = dragEnd_ = {};
    dragSourceBounds_ = {};
}

juce::Point<float> PatchlaneDialog::controlPointFor(juce::Point<float> from, juce::Point<float> to)
{
    // For example, from (0,0) to (60,80) gives a distance of 100 and a sign of +1, so the control
    // point is (50,20).
    const float sign = from.x > to.x ? -1.0f : 1.0f;
    return {from.x + sign * from.getDistanceFrom(to) / 2.0f, from.y + 20.0f};
}

ZRAPLConnectionPath* PatchlaneDialog::connectionTouching(juce::Point<float> at, float reach) const
{
    // The test is a vertical segment 2*reach long centred on the point. The first connection in
    // creation order wins.
    const juce::Line<float> segment(at.x, at.y - reach, at.x, at.y + reach);
    for (const auto& c : connections_)
        if (c->touches(segment))
            return c.get();
    return nullptr;
}

void PatchlaneDialog::mouseDown(const juce::MouseEvent& e)
{
    if (!isEnabled())
        return;
    clearDrag();
    // Events from the buttons arrive through the mouse listener, so eventComponent is the button
    // that was pressed.
    if (auto* pressed = dynamic_cast<ZRAPLButton*>(e.eventComponent)) {
        dragStart_ = dragControl_ = dragEnd_ = pressed->getBounds().toFloat().getCentre();
        dragSource_ = pressed;
        dragSourceBounds_ = pressed->getBounds().toFloat();
        // A source carries at most one connection: pressing a connected one grabs it instead.
        if (!pressed->destination && pressed->connected)
            dragSource_ = nullptr;
    }
    // A connection under the pointer is grabbed even when a free endpoint was pressed. It takes
    // over the drag source and starts from the source's top-left corner until the first drag move.
    if (auto* c = connectionTouching(e.getEventRelativeTo(this).position, 5.0f)) {
        grabbed_ = c;
        c->highlight([this] { repaint(); });
        dragSource_ = c->source;
        dragStart_ = dragControl_ = dragEnd_ = c->source->getPosition().toFloat();
    }
    repaint();
}

void PatchlaneDialog::mouseDrag(const juce::MouseEvent& e)
{
    if (!isEnabled() || dragSource_ == nullptr)
        return;
    // Events from a component with an empty name, such as the editor itself, are ignored while the
    // drag start has a zero coordinate.
    if (e.eventComponent->getName().isEmpty() && (dragStart_.x == 0.0f || dragStart_.y == 0.0f))
        return;
    // On the first move the grabbed connection is cut loose: its source becomes free, and the band
    // restarts from the source's centre.
    if (grabbed_ != nullptr) {
        dragStart_ = grabbed_->source->getBounds().toFloat().getCentre();
        grabbed_->detach();
        grabbed_ = nullptr;
    }
    // The band's end follows the pointer in editor coordinates, and its control point is
    // recomputed on every move.
    dragEnd_ = e.getEventRelativeTo(this).position;
    dragControl_ = controlPointFor(dragStart_, dragEnd_);
    repaint();
}

void PatchlaneDialog::mouseUp(const juce::MouseEvent& e)
{
    if (!isEnabled())
        return;
    // Any highlight stops at once instead of waiting for its timer.
    for (auto& c : connections_)
        c->endHighlight();
    dragSourceBounds_.setSize(0.0f, 0.0f);
    auto* under = getComponentAt(e.getEventRelativeTo(this).getPosition());
    // Releasing over the background or back on the drag source cancels the drag. Releasing over
    // another child keeps the drag state for mouseEnter to finish.
    if (under == this || (under != nullptr && under == dragSource_)) {
        clearDrag();
        rebuild();
    }
    repaint();
}

void PatchlaneDialog::mouseEnter(const juce::MouseEvent& e)
{
    auto* entered = dynamic_cast<ZRAPLButton*>(e.eventComponent);
    // Only the enter the framework delivers once the button is up ends a drag.
    if (!isEnabled() || entered == nullptr || e.mods.isAnyMouseButtonDown())
        return;
    // A link is made only from a source to a destination, and only while the drag start has both
    // coordinates nonzero. Any other enter cancels the drag.
    if (dragSource_ != nullptr && entered->destination && !dragSource_->destination && dragStart_.x != 0.0f &&
        dragStart_.y != 0.0f) {
        auto connection = std::make_unique<ZRAPLConnectionPath>(dragSource_, entered, dragControl_);
        // The curve ends at the destination's centre and uses the band's last control point.
        connection->setCurve(dragStart_, dragControl_, entered->getBounds().toFloat().getCentre());
        dragSource_->connected = true;
        connections_.push_back(std::move(connection));
        clearDrag();
        rebuild();
        repaint();
        return;
    }
    clearDrag();
    repaint();
}

void PatchlaneDialog::mouseDoubleClick(const juce::MouseEvent& e)
{
    if (!isEnabled())
        return;
    clearDrag();
    // The reach is 10, wider than the 5 used on press, so a double click removes connections more
    // easily than a press grabs them.
    if (auto* c = connectionTouching(e.getEventRelativeTo(this).position, 10.0f)) {
        c->detach();
        // c came from connections_, so find_if always finds it before erase.
        connections_.erase(std::find_if(connections_.begin(), connections_.end(),
                                        [c](const auto& owned) { return owned.get() == c; }));
    }
    // The records are rebuilt even when nothing was removed.
    rebuild();
    repaint();
}

}  // namespace koralin::panel
