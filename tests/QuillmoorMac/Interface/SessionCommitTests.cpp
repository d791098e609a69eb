#include "InterfaceFixture.h"

#include "QuillmoorMac/Interface/JobWorkspaceView.h"
#include "QuillmoorMac/Interface/ResultEditorPane.h"
#include "QuillmoorMac/Interface/WorkspaceRootView.h"

#include <QPlainTextEdit>

namespace {

class SessionCommit : public InterfaceFixture {
protected:
    QString historyFolder() const { return root.filePath(QStringLiteral("Quillmoor")); }
    QString storedText() const { return MacHistoryStore(historyFolder()).files().load().first().editedText; }
};

}  // namespace

// The desktop session asks the application to save its data before a checkpoint, and before a
// logout that another program may still cancel. The edit typed a moment before is written at
// once; the window stays, and the application goes on as before: the next edit waits for its
// quiet period again, as it does while nothing ends.
TEST_F(SessionCommit, WritesThePendingEditAndLeavesTheWindowAndTheWorkAlone)
{
    MacHistoryStore(historyFolder()).files().write({sampleRecord(1, QStringLiteral("Saved earlier."))});
    app->openMain();
    ASSERT_TRUE(waitUntil([&] { return !model().historyJobs().isEmpty(); }));
    model().setSelectionID(model().historyJobs().first()->id());
    QPlainTextEdit* editor = app->mainWindow()->rootView()->jobView()->editorPane()->editor();
    ASSERT_TRUE(editor);
    editor->setFocus();
    editor->selectAll();
    QTest::keyClicks(editor, QStringLiteral("Typed before the checkpoint."));

    app->commitData();
    EXPECT_EQ(storedText(), QStringLiteral("Typed before the checkpoint.")) << "the edit was not written";
    EXPECT_EQ(model().pendingHistorySaveCount(), 0);
    ASSERT_TRUE(app->mainWindow());
    EXPECT_TRUE(app->mainWindow()->isVisible());

    QTest::keyClicks(app->mainWindow()->rootView()->jobView()->editorPane()->editor(), QStringLiteral(" More."));
    QTest::qWait(100);
    EXPECT_EQ(storedText(), QStringLiteral("Typed before the checkpoint.")) << "written at once, as after a quit";
    ASSERT_TRUE(waitUntil([&] { return storedText() == QStringLiteral("Typed before the checkpoint. More."); }));
}
