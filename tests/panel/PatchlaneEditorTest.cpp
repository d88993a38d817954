// The Patchlane editor driven as the framework drives it: mouse events on its endpoints
// and background, then the routing block it rebuilt and the connections it draws.
#include "PanelTestSupport.h"
#include "app/PatchlaneDialog.h"
#include "components/PanelPictures.h"

#include <gtest/gtest.h>

using namespace koralin::panel;
using koralin::panel::test::pump;

namespace {

// Records each action message the editor broadcasts; JUCE delivers these asynchronously, so a test
// must pump the message loop before it looks at received.
struct Messages : juce::ActionListener {
    void actionListenerCallback(const juce::String& m) override { received.add(m); }
    juce::StringArray received;
};

class Editor : public ::testing::Test {
protected:
    Editor()
        : editor(embeddedPicture("100_pl_routing_2plus4_off.png"), embeddedPicture("100_pl_routing_2plus4_on.png"))
    {
        editor.addActionListener(&messages);
        // The resize test later halves this to 261 x 212 and expects endpoints and curves to scale
        // with it.
        editor.setSize(522, 424);
        editor.setVisible(true);  // hit tests find only visible components
    }
    // The destructor body runs before any member is destroyed, and messages, declared last, is
    // destroyed first, so the listener has to be removed here.
    ~Editor() override { editor.removeActionListener(&messages); }

    ZRAPLButton& at(const char* name) { return *editor.endpoint(name); }
    // getBounds is relative to the parent, which makes this a point in the editor's coordinates,
    // as drag and event expect.
    juce::Point<float> centre(const char* name) { return at(name).getBounds().toFloat().getCentre(); }

    // An event as the framework sends it to the editor: `target` is the component the
    // mouse went down on (an endpoint or the editor), `pos` is in the editor's coordinates.
    juce::MouseEvent event(juce::Component& target, juce::Point<float> pos, bool buttonDown, int clicks = 1)
    {
        // With the target at (100, 40) in the editor, editor point (104, 44) becomes local (4, 4),
        // the position the framework would report to that endpoint.
        const auto local = target.getLocalPoint(&editor, pos);
        const auto mods = buttonDown ? juce::ModifierKeys::leftButtonModifier : juce::ModifierKeys();
        const auto now = juce::Time::getCurrentTime();
        return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), local, mods,
                                juce::MouseInputSource::defaultPressure, 0, 0, 0, 0, &target, &target, now, local,
                                now, clicks, false);
    }

    // Press on `from`, drag to `to`, release there; the framework then sends the enter to
    // whatever endpoint lies under the mouse.
    void drag(juce::Component& from, juce::Point<float> to)
    {
        const auto start = from.getBounds().toFloat().getCentre();
        // Down, both drags and up all name from as their component, as the framework keeps sending
        // them to the component pressed; the midpoint step gives the editor two moves.
        editor.mouseDown(event(from, start, true));
        editor.mouseDrag(event(from, (start + to) / 2.0f, true));
        editor.mouseDrag(event(from, to, true));
        editor.mouseUp(event(from, to, false));
        // getComponentAt finds the deepest child under the point, so a drop on the background
        // sends no enter at all.
        if (auto* under = dynamic_cast<ZRAPLButton*>(editor.getComponentAt(to.toInt())))
            editor.mouseEnter(event(*under, to, false));
    }
    void connect(const char* source, const char* destination) { drag(at(source), centre(destination)); }

    // The first index groups endpoints (here 0 for WDMout and WDMin, 2 for ASIO, 3 for PhysicIn)
    // and the second is the endpoint number minus one; one cell holds both a source's route fields
    // and a destination's incomingCount.
    const RoutingRecord& route(int k, int c) { return editor.block().routes[k][c]; }
    int drawn() const
    {
        int n = 0;
        // A connection without both ends adds 0, so only finished curves are counted.
        for (const auto& c : editor.connections())
            n += c->hasBothEnds();
        return n;
    }

    PatchlaneDialog editor;
    Messages messages;
};

TEST_F(Editor, DraggingASourceOntoADestinationBuildsTheRouteAndAnnouncesIt)
{
    connect("WDMout2", "ASIOin5");
    EXPECT_EQ(drawn(), 1);
    EXPECT_EQ(editor.connections()[0]->colour, juce::Colour(0xffff0000)) << "WDM sources draw red";
    EXPECT_TRUE(at("WDMout2").connected);
    // destType 2 with destIndex 4 names ASIOin5: the destination's type number and its zero-based
    // position.
    EXPECT_EQ(route(0, 1).active, 1u);
    EXPECT_EQ(route(0, 1).destType, 2u);
    EXPECT_EQ(route(0, 1).destIndex, 4u);
    EXPECT_EQ(route(0, 1).muted, 0u);
    // The count sits in the destination's own cell: ASIO row, fifth column.
    EXPECT_EQ(route(2, 4).incomingCount, 1u);
    pump(50);
    EXPECT_TRUE(messages.received.contains(patchlaneUpdateMessage));

    // Everything else stays zero.
    MixerState expected{};
    // Copying only the two expected cells into a zeroed block and then comparing bytes shows that
    // no other field was touched.
    expected.routes[0][1] = route(0, 1);
    expected.routes[2][4] = route(2, 4);
    EXPECT_EQ(std::memcmp(&expected, &editor.block(), sizeof expected), 0);
}

TEST_F(Editor, DropsThatDoNotEndOnAFreeDestinationFromASourceCreateNothing)
{
    struct Case {
        const char* from;
        const char* to;
    };
    // Cases: source onto source, a drag starting at a destination, destination onto a source, and
    // an endpoint dropped on itself.
    for (const Case& c : {Case{"WDMout1", "ASIOout2"}, Case{"WDMin1", "ASIOin1"}, Case{"ASIOin2", "WDMout3"},
                          Case{"PhysicIn1", "PhysicIn1"}}) {
        connect(c.from, c.to);
        EXPECT_EQ(drawn(), 0) << c.from << " -> " << c.to;
    }
    drag(at("WDMout1"), {5.0f, 5.0f});  // the background
    EXPECT_EQ(drawn(), 0);
    EXPECT_EQ(route(0, 0).active, 0u);
}

TEST_F(Editor, PressingAConnectedSourceGrabsItsConnectionForTwoHundredMilliseconds)
{
    connect("WDMout2", "ASIOin5");
    const auto& connection = *editor.connections()[0];
    editor.mouseDown(event(at("WDMout2"), centre("WDMout2"), true));
    EXPECT_EQ(connection.colour, juce::Colour(ZRAPLConnectionPath::grabbedColour));
    EXPECT_EQ(editor.dragSource(), &at("WDMout2")) << "the grab, not a new connection";
    EXPECT_EQ(editor.connections().size(), 1u);
    // Checks at 100 ms and again at 350 ms bracket the 200 ms hold.
    pump(100);
    EXPECT_EQ(connection.colour, juce::Colour(ZRAPLConnectionPath::grabbedColour));
    pump(250);
    EXPECT_EQ(connection.colour, juce::Colour(0xffff0000));
}

TEST_F(Editor, AGrabbedConnectionDroppedOnTheBackgroundIsRemoved)
{
    connect("WDMout2", "ASIOin5");
    drag(at("WDMout2"), {20.0f, 300.0f});
    EXPECT_EQ(drawn(), 0);
    EXPECT_FALSE(at("WDMout2").connected);
    EXPECT_EQ(route(0, 1).active, 0u);
    EXPECT_EQ(route(2, 4).incomingCount, 0u);
}

TEST_F(Editor, AGrabbedConnectionCanBeMovedToAnotherDestination)
{
    connect("ASIOout1", "WDMin2");
    drag(at("ASIOout1"), centre("WDMin6"));
    EXPECT_EQ(drawn(), 1);
    // destType 0 with destIndex 5 is WDMin6; the old destination WDMin2 has its count drop back to
    // 0.
    EXPECT_EQ(route(2, 0).destType, 0u);
    EXPECT_EQ(route(2, 0).destIndex, 5u);
    EXPECT_EQ(route(0, 1).incomingCount, 0u);
    EXPECT_EQ(route(0, 5).incomingCount, 1u);
}

TEST_F(Editor, TwoSourcesIntoOneDestinationCountTwice)
{
    connect("PhysicIn1", "WDMin1");
    connect("ASIOout3", "WDMin1");
    EXPECT_EQ(drawn(), 2);
    EXPECT_EQ(route(0, 0).incomingCount, 2u);
    // PhysicIn1 and ASIOout3 each point at WDMin (type 0), and WDMin1's cell counts both.
    EXPECT_EQ(route(3, 0).destType, 0u);
    EXPECT_EQ(route(2, 2).destType, 0u);
    // Connections keep their creation order, and the colour follows the source kind: PhysicIn
    // green, ASIO yellow.
    EXPECT_EQ(editor.connections()[0]->colour, juce::Colour(0xff008000));
    EXPECT_EQ(editor.connections()[1]->colour, juce::Colour(0xffffff00));
}

TEST_F(Editor, ADoubleClickWithinTenPixelsOfACurveDeletesIt)
{
    connect("PhysicIn2", "WDMin2");  // a short, nearly level curve
    const auto& curve = editor.connections()[0]->curve;
    const auto onCurve = curve.getPointAlongPath(curve.getLength() / 2);
    editor.mouseDoubleClick(event(editor, onCurve + juce::Point<float>(0, 30), true, 2));
    EXPECT_EQ(drawn(), 1) << "30 pixels away";
    editor.mouseDoubleClick(event(editor, onCurve + juce::Point<float>(0, 9), true, 2));
    EXPECT_EQ(drawn(), 0);
    EXPECT_EQ(route(3, 1).active, 0u);
    EXPECT_FALSE(at("PhysicIn2").connected);
}

TEST_F(Editor, MuteWdmMutesConnectedWdmSourcesOnBothWdmClients)
{
    connect("WDMout3", "ASIOin1");
    connect("ASIOout1", "WDMin1");
    // triggerClick posts the click asynchronously, so the loop is pumped before the state is read.
    editor.toggle("muteWDM")->triggerClick();
    pump(20);
    ASSERT_TRUE(editor.toggle("muteWDM")->getToggleState());
    EXPECT_EQ(route(0, 2).muted, 1u);
    EXPECT_EQ(route(1, 2).muted, 1u);
    EXPECT_EQ(route(2, 0).muted, 0u) << "ASIO sources follow muteASIO";
    for (int c : {0, 1, 3, 4, 5})
        EXPECT_EQ(route(0, c).muted + route(1, c).muted, 0u) << "unconnected WDMout" << c + 1;
}

TEST_F(Editor, LoadingDrawsOnlyRoutesWhoseTargetTakesIncomingRoutes)
{
    MixerState block{};
    block.routes[0][0] = {1, 0, 2, 0, 3, 1, 0};  // WDMout1 -> ASIOin4, muted
    // Gives ASIOin4's cell a count so its incoming route is drawn; WDMin3's cell keeps a count of
    // 0.
    block.routes[2][3].incomingCount = 1;
    block.routes[3][1] = {1, 0, 0, 0, 2, 0, 0};  // PhysicIn2 -> WDMin3, whose count is 0
    block.mixVirtual34 = 1;
    editor.load(block);
    ASSERT_EQ(drawn(), 1);
    EXPECT_EQ(editor.connections()[0]->source, &at("WDMout1"));
    EXPECT_EQ(editor.connections()[0]->destination, &at("ASIOin4"));
    // The toggles come from the loaded block: the muted WDM route turns on muteWDM, and
    // mixVirtual34 turns on its own key.
    EXPECT_TRUE(editor.toggle("muteWDM")->getToggleState());
    EXPECT_FALSE(editor.toggle("mixVirtual12")->getToggleState());
    EXPECT_TRUE(editor.toggle("mixVirtual34")->getToggleState());
    EXPECT_EQ(route(0, 0).active, 0u) << "loading leaves the built block alone";

    // A resize moves the endpoints and the curve with the picture.
    const auto before = editor.connections()[0]->curve.getBounds();
    editor.setSize(261, 212);
    EXPECT_EQ(at("ASIOin4").getBounds(), juce::Rectangle<int>(224, 121, 9, 9));
    // The curve is rebuilt from the moved endpoints, so its width halves to within 2 pixels of
    // rounding.
    EXPECT_NEAR(editor.connections()[0]->curve.getBounds().getWidth(), before.getWidth() / 2, 2.0f);
}

}  // namespace
