/*
 * Drives the job workspace through InterfaceFixture with the main window already open: the source
 * image pane and the result editor pane. It checks what each describe state shows, how edits reach
 * the model and leave through copy and export, the layout breakpoint, the option pickers and their
 * persistence, focus during describes and history saves, palette switches, and accessible names.
 * Most tests write and import an image, select its job in the model, optionally describe it, then
 * reach the views through the main window's root view. Pane widgets are fetched again after each
 * model change because some, like the describe button and the editor, appear or vanish with the
 * job's state.
 */
#include "AccessibilityWalk.h"
#include "InterfaceFixture.h"
#include "Support/QStringPrinter.h"

#include "BrisfellCore/Text.h"
#include "QuillmoorMac/Interface/ComposerBadge.h"
#include "QuillmoorMac/Interface/DeferredJobImage.h"
#include "QuillmoorMac/Interface/DescribeOptionsView.h"
#include "QuillmoorMac/Interface/EmptyDropCanvas.h"
#include "QuillmoorMac/Interface/JobWorkspaceView.h"
#include "QuillmoorMac/Interface/LinkButton.h"
#include "QuillmoorMac/Interface/MacTheme.h"
#include "QuillmoorMac/Interface/MainWindow.h"
#include "QuillmoorMac/Interface/ResultEditorPane.h"
#include "QuillmoorMac/Interface/SourceImagePane.h"
#include "QuillmoorMac/Interface/StandardColors.h"
#include "QuillmoorMac/Interface/StandardsDisclosure.h"
#include "QuillmoorMac/Interface/WindowColors.h"
#include "QuillmoorMac/Interface/WorkspaceRootView.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSplitter>
#include <QToolButton>

namespace {

// Receives the addresses the views ask the desktop to open.
class OpenedLinks : public QObject {
    Q_OBJECT
public:
    // Filled in call order; the citation test expects exactly two entries, one for the accessible
    // press and one for the Return key.
    QList<QUrl> urls;
public slots:
    // Found by its name, because the citation test passes the string "open" to
    // QDesktopServices::setUrlHandler, which then calls it with each https address.
    void open(const QUrl& url) { urls.append(url); }
};

}  // namespace

// Each test starts with the main window open, so the root view and its job view exist before
// anything is imported.
class JobWorkspace : public InterfaceFixture {
protected:
    void SetUp() override
    {
        InterfaceFixture::SetUp();
        // Runs after the base SetUp, so the accessors below can walk from the main window.
        app->openMain();
    }

    // The accessors walk from the main window on every call rather than caching, so they return
    // whatever widgets the views hold at that moment.
    JobWorkspaceView* workspaceView() { return app->mainWindow()->rootView()->jobView(); }
    ResultEditorPane* editor() { return workspaceView()->editorPane(); }
    SourceImagePane* source() { return workspaceView()->sourcePane(); }

    // One imported image, selected; described when asked.
    DescribeJobPointer selectNewJob(bool described)
    {
        // With no size given the written image is 320 × 240, as the first test's size label shows.
        importImages({writeImage(QStringLiteral("harbour.png"))});
        // The import appends, so the newest job is last.
        const DescribeJobPointer job = model().jobs().last();
        model().setSelectionID(job->id());
        if (described)
            describeAllAndWait();
        return job;
    }

    // Read from the counter's own WindowText role, which is what the length-limit test compares
    // with the orange.
    QColor counterColour() { return editor()->counter()->palette().color(QPalette::WindowText); }
};

TEST_F(JobWorkspace, SelectingAJobShowsItsImageNameSizeAndRevealButton)
{
    const DescribeJobPointer job = selectNewJob(false);
    ASSERT_EQ(workspaceView()->job(), job);
    ASSERT_TRUE(source()->image());
    EXPECT_EQ(source()->image()->accessibleName(), "Source image, harbour.png");
    EXPECT_EQ(source()->image()->accessibleDescription(), "The editable generated description is in the next pane.");
    EXPECT_FALSE(source()->placeholder());
    EXPECT_EQ(source()->sizeLabel()->text(), "320 × 240 pixels");
    EXPECT_EQ(source()->nameLabel()->accessibleName(), "harbour.png");
    ASSERT_TRUE(source()->revealButton());
    EXPECT_EQ(source()->revealButton()->text(), "Show in Folder");
    // The desktop stub records the local path it was asked to reveal instead of opening a folder.
    source()->revealButton()->click();
    EXPECT_EQ(desktop->revealed, QStringList({job->fileURL()->toLocalFile()}));

    // With no selection the detail stack falls back to the empty drop canvas.
    model().setSelectionID(std::nullopt);
    EXPECT_EQ(app->mainWindow()->rootView()->detail()->currentWidget(),
              static_cast<QWidget*>(app->mainWindow()->rootView()->canvas()));
}

TEST_F(JobWorkspace, PixelSizesAreWholeNumbersWithoutGrouping)
{
    importImages({writeImage(QStringLiteral("wide.png"), QSize(4032, 30))});
    // 4032 must print without a thousands separator, so the pixel size is not locale-grouped.
    EXPECT_EQ(SourceImagePane::sizeText(*model().jobs().last()), "4032 × 30 pixels");
}

TEST_F(JobWorkspace, PanesStackBelowTheSideBySideWidth)
{
    selectNewJob(false);
    JobWorkspaceView* view = workspaceView();
    // 820 is the smallest side-by-side width: at 820 the source pane is the splitter's first
    // widget, and at 819 the panes stack.
    view->resize(820, 600);
    EXPECT_TRUE(view->isSideBySide());
    EXPECT_EQ(view->splitter()->widget(0), source());
    view->resize(819, 600);
    EXPECT_FALSE(view->isSideBySide());
    // Minimum heights are checked only in the stacked layout, where the panes share the height.
    EXPECT_EQ(source()->minimumHeight(), 190);
    EXPECT_EQ(editor()->minimumHeight(), 300);
    view->resize(1100, 600);
    EXPECT_TRUE(view->isSideBySide());
    // In side-by-side layout the source pane is held between 280 and 620 wide, and the editor
    // needs at least 390.
    EXPECT_EQ(source()->minimumWidth(), 280);
    EXPECT_EQ(source()->maximumWidth(), 620);
    EXPECT_EQ(editor()->minimumWidth(), 390);
}

TEST_F(JobWorkspace, ReadyPanelDescribesTheJobAndTheEditorShowsTheResult)
{
    const DescribeJobPointer job = selectNewJob(false);
    ResultEditorPane* pane = editor();
    // Before any describe the badge repeats the model's provider status; it switches to the
    // heuristic title and the eye symbol once a result exists.
    EXPECT_EQ(pane->badge()->badgeStyle().title, model().providerStatusText());
    EXPECT_EQ(pane->badge()->badgeStyle().symbol, "shield");
    EXPECT_TRUE(pane->fallbackLines().isEmpty());
    ASSERT_TRUE(pane->describeButton());
    EXPECT_EQ(pane->describeButton()->text(), "Describe Image");
    EXPECT_TRUE(pane->describeButton()->isEnabled());
    // No editor exists until there is a result, and the standards disclosure stays hidden.
    EXPECT_FALSE(pane->editor());
    EXPECT_TRUE(pane->standards()->isHidden());

    pane->describeButton()->click();
    // The job can reach described before the batch ends, so the test waits for both before reading
    // the panes.
    ASSERT_TRUE(waitUntil([&] { return job->state() == DescribeJobState::described(); }));
    ASSERT_TRUE(waitUntil([&] { return !model().isGenerating(); }));
    ASSERT_TRUE(pane->editor());
    EXPECT_EQ(pane->editorHeading()->text(), "Editable description");
    EXPECT_EQ(pane->editor()->toPlainText(), *job->editedText());
    EXPECT_FALSE(pane->editor()->toPlainText().isEmpty());
    EXPECT_EQ(pane->badge()->badgeStyle().title, "On-device heuristic");
    EXPECT_EQ(pane->badge()->badgeStyle().symbol, "eye");
    // The counter counts grapheme clusters against the default preset, detailedWAI.
    EXPECT_EQ(pane->counter()->text(),
              ResultEditorPane::counterText(Text::graphemeCount(*job->editedText()), LengthPreset::detailedWAI));
    EXPECT_TRUE(pane->copyButton()->isEnabled());
    EXPECT_EQ(pane->copyButton()->text(), "Copy Alt Text");
    EXPECT_TRUE(pane->updateButton()->isEnabled());
    EXPECT_TRUE(pane->exportJSONAction()->isEnabled());
    EXPECT_TRUE(pane->saveImageAction()->isEnabled());
    EXPECT_EQ(pane->exportJSONAction()->text(), "Export JSON…");
    EXPECT_EQ(pane->saveImageAction()->text(), "Save Image with Description…");
    EXPECT_TRUE(pane->optionsChangedNote()->isHidden());
    EXPECT_FALSE(pane->standards()->isHidden());
    EXPECT_FALSE(pane->standards()->isExpanded());
}

TEST_F(JobWorkspace, EditsReachTheModelAndCopyAndExportUseThem)
{
    const DescribeJobPointer job = selectNewJob(true);
    QPlainTextEdit* text = editor()->editor();
    ASSERT_TRUE(text);
    text->selectAll();
    // Typing over the selection sends each change to the model, which echoes the text back to the
    // editor.
    QTest::keyClicks(text, QStringLiteral("A yellow band over blue water"));
    EXPECT_EQ(job->editedText(), "A yellow band over blue water");
    EXPECT_EQ(text->toPlainText(), "A yellow band over blue water");  // the model's echo kept the text
    // "A yellow band over blue water" is 29 clusters; 2000 is the detailedWAI limit.
    EXPECT_EQ(editor()->counter()->text(), "29 of 2000 characters");

    editor()->copyButton()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "A yellow band over blue water");
    EXPECT_EQ(model().transientStatus(), "Alt text copied");

    // The save panel stub returns this path, so the export writes inside the test directory.
    savePanel->answer = root.filePath(QStringLiteral("export.json"));
    editor()->exportJSONAction()->trigger();
    // The export finishes asynchronously, so the test waits for its transient status before
    // reading the file.
    ASSERT_TRUE(waitUntil([&] { return model().transientStatus() == QStringLiteral("JSON exported"); }));
    QFile exported(*savePanel->answer);
    ASSERT_TRUE(exported.open(QIODevice::ReadOnly));
    EXPECT_EQ(QJsonDocument::fromJson(exported.readAll()).object().value("editedText").toString(),
              "A yellow band over blue water");

    // Emptying the text leaves copying on (an empty alt is a valid answer) and saving off.
    text->clear();
    EXPECT_EQ(job->editedText(), "");
    EXPECT_TRUE(editor()->copyButton()->isEnabled());
    EXPECT_FALSE(editor()->saveImageAction()->isEnabled());
}

TEST_F(JobWorkspace, CounterTurnsOrangeOnlyPastTheLimitCountingClusters)
{
    // briefWAI sets the 150-character limit the cases are measured against.
    model().setLengthPreset(LengthPreset::briefWAI);
    const DescribeJobPointer job = selectNewJob(true);
    // Four people joined by three zero-width joiners: 11 UTF-16 units, one grapheme cluster.
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466");
    // Two regional indicators: four UTF-16 units forming one flag cluster.
    const QString flag = QStringLiteral("\U0001F1F3\U0001F1F4");
    // e plus a combining acute accent: two code points, one cluster.
    const QString accented = QStringLiteral("e\u0301");
    struct Case {
        QString text;
        qsizetype count;
    };
    // 148 plain letters leave room for a few clusters around the limit. For example, base + family
    // + flag + accented is 148 + 1 + 1 + 1 = 151, while its UTF-16 length is 165.
    const QString base(148, QLatin1Char('a'));
    const QList<Case> cases = {
        {base + family, 149},
        {base + QLatin1Char('a') + family, 150},
        {base + family + accented, 150},
        {base + family + flag, 150},
        {base + family + flag + accented, 151},
        {base + QStringLiteral("aa") + family, 151},
    };
    // The desktop's orange, at a lightness that reads on the panel.
    const MacTheme::ColorScheme scheme = MacTheme::currentAppearance().colorScheme;
    // The expected colour is the scheme's standard orange passed through WindowColors::onSurfaces,
    // matching what the counter uses.
    const QColor orange = WindowColors::onSurfaces(StandardColors::orange(scheme), scheme);
    for (const Case& sample : cases) {
        editor()->editor()->setPlainText(sample.text);
        EXPECT_EQ(job->editedText(), sample.text);
        EXPECT_EQ(editor()->counter()->text(), QStringLiteral("%1 of 150 characters").arg(sample.count));
        // Orange exactly when the count is above 150, so the 150 cases keep the normal colour.
        EXPECT_EQ(counterColour() == orange, sample.count > 150) << sample.count;
    }
}

TEST_F(JobWorkspace, DescribingPanelReadsAsOneElementAndCancelStopsTheBatch)
{
    const DescribeJobPointer job = selectNewJob(false);
    // The state is set directly, so no describe runs and the cancel button acts on an idle model.
    job->setState(DescribeJobState::describing());
    ASSERT_TRUE(editor()->cancelButton());
    EXPECT_EQ(editor()->statePanel()->accessibleName(), "Describing harbour.png");
    EXPECT_FALSE(editor()->describeButton());
    editor()->cancelButton()->click();
    // Cancelling returns the job to ready, which brings the describe button back.
    EXPECT_EQ(job->state(), DescribeJobState::ready());
    EXPECT_EQ(model().transientStatus(), "Generation cancelled");
    ASSERT_TRUE(editor()->describeButton());
}

TEST_F(JobWorkspace, FailedPanelShowsTheSelectableMessageAndTriesAgain)
{
    const DescribeJobPointer job = selectNewJob(false);
    job->setState(DescribeJobState::failed(QStringLiteral("The image could not be read.")));
    ASSERT_TRUE(editor()->failureMessage());
    EXPECT_EQ(editor()->failureMessage()->text(), "The image could not be read.");
    // The failure text must be selectable from the keyboard, so it can be copied without a mouse.
    EXPECT_TRUE(editor()->failureMessage()->textInteractionFlags() & Qt::TextSelectableByKeyboard);
    ASSERT_TRUE(editor()->tryAgainButton());
    EXPECT_TRUE(editor()->tryAgainButton()->isEnabled());
    editor()->tryAgainButton()->click();
    // Trying again runs a real describe, which ends described once the batch stops.
    ASSERT_TRUE(waitUntil([&] { return job->state() == DescribeJobState::described() && !model().isGenerating(); }));
}

TEST_F(JobWorkspace, DescribeCommandsWaitWhileABatchRuns)
{
    importImages({writeImage(QStringLiteral("one.png")), writeImage(QStringLiteral("two.png"))});
    const DescribeJobPointer second = model().jobs().last();
    model().setSelectionID(second->id());
    QPushButton* describe = editor()->describeButton();
    ASSERT_TRUE(describe);
    // Describes only the first job while the second is selected, so the second's describe button
    // is checked during a batch it is not part of.
    model().describeJobs({model().jobs().first()});
    // During the batch the button is either removed or disabled; either passes.
    EXPECT_FALSE(editor()->describeButton() && editor()->describeButton()->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return !model().isGenerating(); }));
    model().setSelectionID(second->id());
    ASSERT_TRUE(editor()->describeButton());
    EXPECT_TRUE(editor()->describeButton()->isEnabled());
}

TEST_F(JobWorkspace, DecorativeResultOffersTheEmptyAltCopyAndStillCounts)
{
    const DescribeJobPointer job = selectNewJob(true);
    AltTextResult decorative = *job->result();
    // Flips only the decorative flag on a copy of the real result, then sets it back on the job.
    decorative.isLikelyDecorative = true;
    job->setResult(decorative);
    job->setEditedText(QStringLiteral("ab"));
    ResultEditorPane* pane = editor();
    EXPECT_EQ(pane->editorHeading()->text(), "Leave alternative text empty");
    EXPECT_EQ(pane->copyButton()->text(), "Copy alt=\"\"");
    // Copy alt="" is 11 characters, confirming the quotes are literal characters in the label.
    EXPECT_EQ(pane->copyButton()->text().size(), 11);
    EXPECT_EQ(pane->counter()->text(), "2 of 2000 characters");
    // Even with no edited text, copying stays on because it copies the empty-alt markup rather
    // than the text.
    job->setEditedText(std::nullopt);
    EXPECT_TRUE(pane->copyButton()->isEnabled());
    // Seeds the clipboard so the check proves the copy replaced it.
    QGuiApplication::clipboard()->setText(QStringLiteral("left over"));
    pane->copyButton()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "alt=\"\"");
    EXPECT_EQ(model().transientStatus(), "Copied alt=\"\"");
    EXPECT_TRUE(pane->exportJSONAction()->isEnabled());
    // Saving the image with a description is off for a decorative result; JSON export stays on.
    EXPECT_FALSE(pane->saveImageAction()->isEnabled());
}

TEST_F(JobWorkspace, HeaderShowsTheFallbackLinesInOrder)
{
    const DescribeJobPointer job = selectNewJob(true);
    EXPECT_TRUE(editor()->fallbackLines().isEmpty());
    job->setLocalFallbackMessage(QStringLiteral("Ollama was not reachable; used the heuristic"));
    // A local fallback message alone gives one header line.
    ASSERT_EQ(editor()->fallbackLines().size(), 1);
    job->setFallbackReason(BrisfellPipelineError::unknown(QStringLiteral("no model")));
    const QList<QLabel*> lines = editor()->fallbackLines();
    ASSERT_EQ(lines.size(), 2);
    // Once a fallback reason is set, its status text comes first and the local message second.
    EXPECT_EQ(lines[0]->text(), WorkspaceModel::fallbackStatusText(*job->fallbackReason()));
    EXPECT_EQ(lines[1]->text(), "Ollama was not reachable; used the heuristic");
    // The badge row reads as one element, named by the badge title and each line in order, joined
    // with ", ".
    EXPECT_EQ(editor()->badgeRow()->accessibleName(),
              QStringList({"On-device heuristic", lines[0]->text(), lines[1]->text()}).join(", "));
}

TEST_F(JobWorkspace, HistoryJobShowsThePlaceholderAndDateAndCannotBeUpdated)
{
    selectNewJob(true);
    // Waits until the described job has a history record and no save is pending, so the new batch
    // can select that record.
    ASSERT_TRUE(waitUntil([&] { return !model().historyJobs().isEmpty() && model().pendingHistorySaveCount() == 0; }));
    model().startNewBatch();
    // After a new batch the selection is the history record, which carries no image source.
    const DescribeJobPointer job = model().selectedJob();
    ASSERT_TRUE(job);
    ASSERT_FALSE(job->imageSource());
    EXPECT_FALSE(source()->image());
    ASSERT_TRUE(source()->placeholder());
    EXPECT_EQ(source()->placeholder()->accessibleName(),
              "The original image is not retained in History, Open the source again to update its description.");
    EXPECT_FALSE(source()->revealButton());
    // With no image the size label shows the creation date, converted to local time and printed in
    // the locale's short format.
    EXPECT_EQ(source()->sizeLabel()->text(), QLocale().toString(job->createdAt().toLocalTime().date(), QLocale::ShortFormat));
    // Updating and saving need the original image, so both are off; copy and export work from the
    // stored text.
    EXPECT_FALSE(editor()->updateButton()->isEnabled());
    EXPECT_FALSE(editor()->saveImageAction()->isEnabled());
    EXPECT_TRUE(editor()->copyButton()->isEnabled());
    EXPECT_TRUE(editor()->exportJSONAction()->isEnabled());
}

// Typing in one history entry's editor while another entry's save lands: the pane, its text and
// the keyboard focus stay, and the typing goes on into the editor, never onto a toolbar button.
TEST_F(JobWorkspace, AnotherRecordsSaveLeavesTheEditorItsTextAndTheFocus)
{
    importImages({writeImage(QStringLiteral("first.png")), writeImage(QStringLiteral("second.png"))});
    describeAllAndWait();
    // Both records must be saved before the batch is cleared, so the history holds exactly two.
    ASSERT_TRUE(waitUntil([&] { return model().historyJobs().size() == 2 && model().pendingHistorySaveCount() == 0; }));
    model().startNewBatch();
    // Newest first: index 0 is the record to edit and index 1 the other one, whose save moves it
    // to the top below.
    const DescribeJobPointer other = model().historyJobs()[1];
    const DescribeJobPointer edited = model().historyJobs()[0];
    model().setSelectionID(edited->id());
    MainWindow* window = app->mainWindow();
    // Keyboard focus checks need an active window.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));

    // Edits the record that is not selected, which starts its history save.
    model().updateEditedText(QStringLiteral("The other picture."), other);
    // Lets the queued work run before the typing starts.
    QTest::qWait(200);
    ResultEditorPane* pane = editor();
    QPlainTextEdit* text = pane->editor();
    ASSERT_TRUE(text);
    text->setFocus(Qt::MouseFocusReason);
    text->selectAll();
    QTest::keyClicks(text, QStringLiteral("Typed"));
    // The other entry's save lands and moves it to the top of the history.
    ASSERT_TRUE(waitUntil([&] { return model().historyJobs().first()->id() == other->id(); }));
    // Same pane pointer: the other record's save did not rebuild the editor.
    EXPECT_EQ(editor(), pane);
    EXPECT_EQ(QApplication::focusWidget(), text);
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral(" on"));
    EXPECT_EQ(text->toPlainText(), QStringLiteral("Typed on"));
    EXPECT_EQ(edited->editedText(), QStringLiteral("Typed on"));

    // This entry's own save lands as well: still the same editor, text and focus.
    ASSERT_TRUE(waitUntil([&] { return model().pendingHistorySaveCount() == 0; }));
    // This record's own save moves it back to the top.
    EXPECT_EQ(model().historyJobs().first()->id(), edited->id());
    EXPECT_EQ(editor(), pane);
    EXPECT_EQ(QApplication::focusWidget(), text);
    EXPECT_EQ(text->toPlainText(), QStringLiteral("Typed on"));
}

// The describe button the user pressed goes when the describe starts and when it ends: the focus
// follows to the cancel button and then to the editable result, where a screen reader reads it.
TEST_F(JobWorkspace, TheFocusFollowsADescribeFromItsButtonToTheResult)
{
    const DescribeJobPointer job = selectNewJob(false);
    MainWindow* window = app->mainWindow();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    ResultEditorPane* pane = editor();
    ASSERT_TRUE(pane->describeButton());
    // Tab focus on the button, then Space presses it as a keyboard user would.
    pane->describeButton()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(pane->describeButton(), Qt::Key_Space);
    // The describe may finish before this line, so the cancel focus is checked only while it is
    // still running.
    if (job->state() == DescribeJobState::describing()) {
        EXPECT_EQ(QApplication::focusWidget(), pane->cancelButton());
    }
    ASSERT_TRUE(waitUntil([&] { return job->state() == DescribeJobState::described() && !model().isGenerating(); }));
    ASSERT_TRUE(pane->editor());
    // When the result arrives focus goes to the editor, since the button and the cancel button are
    // both gone.
    EXPECT_EQ(QApplication::focusWidget(), pane->editor());
}

TEST_F(JobWorkspace, LengthAndDestinationShareOnePreset)
{
    selectNewJob(false);
    DescribeOptionsView* options = editor()->options();
    // The options start collapsed; the toggle expands them.
    EXPECT_FALSE(options->isExpanded());
    options->toggle()->click();
    EXPECT_TRUE(options->isExpanded());
    QComboBox* length = options->lengthPicker();
    QComboBox* destination = options->destinationPicker();
    EXPECT_EQ(length->currentText(), "Detailed (2000)");
    EXPECT_EQ(destination->currentText(), "No specific platform");

    model().setLengthPreset(LengthPreset::mastodon);
    // A platform preset matches no length entry, so the length picker shows no selection (-1).
    EXPECT_EQ(length->currentIndex(), -1);
    EXPECT_EQ(destination->currentText(), "Mastodon (1500)");
    // Entry 0 is "No specific platform"; leaving a platform preset through it resets the length to
    // detailedWAI.
    options->chooseDestination(0);
    EXPECT_EQ(model().lengthPreset(), LengthPreset::detailedWAI);
    EXPECT_EQ(length->currentText(), "Detailed (2000)");

    model().setLengthPreset(LengthPreset::briefWAI);
    QSignalSpy writes(&model(), &WorkspaceModel::lengthPresetChanged);
    // When a length preset is already active, choosing no platform changes nothing and emits no
    // change signal.
    options->chooseDestination(0);
    EXPECT_EQ(writes.count(), 0);
    EXPECT_EQ(model().lengthPreset(), LengthPreset::briefWAI);

    options->chooseDestination(destination->findText(label(LengthPreset::x)));
    EXPECT_EQ(model().lengthPreset(), LengthPreset::x);
    EXPECT_EQ(length->currentIndex(), -1);
    // setCurrentIndex does not emit activated, so the test emits it to stand for a user pick;
    // entry 0 is briefWAI.
    length->setCurrentIndex(0);
    emit length->activated(0);
    EXPECT_EQ(model().lengthPreset(), LengthPreset::briefWAI);
    EXPECT_EQ(destination->currentText(), "No specific platform");
}

TEST_F(JobWorkspace, PickersWriteTheModelsOptionsWhichSurviveARestart)
{
    selectNewJob(false);
    DescribeOptionsView* options = editor()->options();
    // Picks by visible text and emits activated, the signal the options view listens to, since
    // setting the index alone does not emit it.
    auto choose = [](QComboBox* picker, const QString& text) {
        const int index = picker->findText(text);
        ASSERT_GE(index, 0) << text.toStdString();
        picker->setCurrentIndex(index);
        emit picker->activated(index);
    };
    choose(options->imageTypePicker(), QStringLiteral("Complex"));
    choose(options->textInImagePicker(), QStringLiteral("Never"));
    choose(options->tonePicker(), QStringLiteral("Literary"));
    choose(options->destinationPicker(), label(LengthPreset::linkedIn));
    EXPECT_EQ(model().imageType(), ImageTypeOverride::complex);
    EXPECT_EQ(model().includeOCR(), IncludeOCR::never);
    EXPECT_EQ(model().tone(), Tone::literary);

    QStringList items;
    for (int index = 0; index < options->imageTypePicker()->count(); ++index)
        items.append(options->imageTypePicker()->itemText(index));
    // The image type entries appear in this order, with Auto first.
    EXPECT_EQ(items, QStringList({"Auto", "Decorative", "Functional", "Informative", "Complex"}));

    // Flushes the settings so the second model reads the picked values.
    settings.sync();
    WorkspaceModel::Environment environment = WorkspaceModel::Environment::system();
    environment.desktop = DesktopServices{savePanel, desktop, std::make_shared<QtPasteboard>()};
    environment.availabilityCoordinator = coordinator.get();
    // A fresh model with its own history directory but the same settings: the options it loads can
    // only come from the saved settings.
    WorkspaceModel restarted(settings, std::make_shared<MacHistoryStore>(root.filePath(QStringLiteral("Restarted"))),
                             nullptr, std::move(environment));
    EXPECT_EQ(restarted.imageType(), ImageTypeOverride::complex);
    EXPECT_EQ(restarted.includeOCR(), IncludeOCR::never);
    EXPECT_EQ(restarted.tone(), Tone::literary);
    EXPECT_EQ(restarted.lengthPreset(), LengthPreset::linkedIn);
    QTest::qWait(20);
}

TEST_F(JobWorkspace, OptionsChangedFollowsTheDifferenceFromTheOptionsUsed)
{
    // The result was made with the neutral tone, so the note shows only while the current tone
    // differs from it.
    selectNewJob(true);
    EXPECT_TRUE(editor()->optionsChangedNote()->isHidden());
    model().setTone(Tone::descriptive);
    EXPECT_FALSE(editor()->optionsChangedNote()->isHidden());
    model().setTone(Tone::neutral);
    EXPECT_TRUE(editor()->optionsChangedNote()->isHidden());
}

TEST_F(JobWorkspace, WhyThisOutputFollowsThePresetUsedAndOpensCitations)
{
    model().setLengthPreset(LengthPreset::briefWAI);
    const DescribeJobPointer job = selectNewJob(true);
    StandardsDisclosure* why = editor()->standards();
    ASSERT_FALSE(why->isHidden());
    // Changes the preset after the describe; the caption and counter keep the 150 limit and the
    // citation of the preset the result used.
    model().setLengthPreset(LengthPreset::standardWAI);
    const qsizetype count = Text::graphemeCount(*job->editedText());
    EXPECT_EQ(why->caption()->text(),
              QStringLiteral("%1 of 150 characters \u00B7 %2").arg(count).arg(citationTitle(LengthPreset::briefWAI)));
    EXPECT_TRUE(editor()->counter()->text().startsWith(QStringLiteral("%1 of 150 ").arg(count)));
    EXPECT_FALSE(editor()->optionsChangedNote()->isHidden());

    const QList<StandardsNote>& notes = job->result()->standardsNotes;
    ASSERT_FALSE(notes.isEmpty());
    // Each standards message has one link beside it.
    ASSERT_EQ(why->messages().size(), why->links().size());
    EXPECT_EQ(why->messages().first()->text(), notes.first().userMessage);
    OpenedLinks opened;
    // Sends https opens to the recorder instead of the browser.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &opened, "open");
    why->toggle()->click();
    // A screen reader meets a link named by its standard and follows it with the press action;
    // the keyboard follows it with Enter.
    QAccessibleInterface* link = QAccessible::queryAccessibleInterface(why->links().first());
    ASSERT_TRUE(link);
    EXPECT_EQ(link->role(), QAccessible::Link);
    EXPECT_EQ(link->text(QAccessible::Name), WAIRules::rule(notes.first().ruleId).citation.standard);
    ASSERT_TRUE(link->actionInterface());
    ASSERT_TRUE(link->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    // The accessible press and the Return key should each open the same citation address.
    link->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QTest::keyClick(why->links().first(), Qt::Key_Return);
    // Removed before the checks, so no later test opens links through this local recorder.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    ASSERT_EQ(opened.urls.size(), 2);
    EXPECT_EQ(opened.urls.first(), QUrl(WAIRules::rule(notes.first().ruleId).citation.url));
    EXPECT_EQ(opened.urls.last(), opened.urls.first());

    // A result without notes shows the caption alone.
    AltTextResult bare = *job->result();
    // With the notes cleared the messages go, but the caption stays.
    bare.standardsNotes.clear();
    job->setResult(bare);
    EXPECT_TRUE(why->messages().isEmpty());
    EXPECT_FALSE(why->caption()->text().isEmpty());
}

TEST_F(JobWorkspace, PanesFollowTheDesktopSwitchingToDarkAndBack)
{
    selectNewJob(true);
    const QPalette light = QApplication::palette();
    // A dark palette built from the current light one, changing only the roles the panes read.
    QPalette dark = light;
    dark.setColor(QPalette::Window, QColor(30, 30, 32));
    dark.setColor(QPalette::WindowText, QColor(235, 235, 240));
    dark.setColor(QPalette::Base, QColor(38, 38, 42));
    dark.setColor(QPalette::Text, QColor(235, 235, 240));
    dark.setColor(QPalette::PlaceholderText, QColor(150, 150, 158));
    // The "Options changed" line is a symbol line in the secondary colour.
    QLabel* symbolLineText = nullptr;
    // Takes the last label in the note that is not named "symbol", which holds the note's text.
    for (QLabel* label : editor()->optionsChangedNote()->findChildren<QLabel*>())
        if (label->objectName() != QLatin1String("symbol"))
            symbolLineText = label;
    ASSERT_TRUE(symbolLineText);
    const auto surfaces = [&] {
        return QList<QColor>{editor()->viewport()->palette().color(QPalette::Window),
                             source()->infoBar()->palette().color(QPalette::Window),
                             editor()->editor()->palette().color(QPalette::Base),
                             symbolLineText->palette().color(QPalette::WindowText)};
    };

    QApplication::setPalette(dark);
    // Lets the palette change reach the widgets before their colours are read.
    QCoreApplication::processEvents();
    const QList<QColor> darkSurfaces = surfaces();
    // Restores the light palette, which the second reading and later tests rely on.
    QApplication::setPalette(light);
    QCoreApplication::processEvents();
    const QList<QColor> lightSurfaces = surfaces();

    // In dark the editor viewport and the info bar use the theme's fixed dark colours, while the
    // editor's base and the note text follow the palette's Base and PlaceholderText.
    EXPECT_EQ(darkSurfaces, (QList<QColor>{MacTheme::canvasDark(), MacTheme::panelDark(), QColor(38, 38, 42),
                                           QColor(150, 150, 158)}));
    // In light the viewport takes the palette window colour, the info bar and the editor take the
    // palette base, and the note takes WindowColors' light secondary text.
    EXPECT_EQ(lightSurfaces, (QList<QColor>{light.color(QPalette::Window), light.color(QPalette::Base),
                                            light.color(QPalette::Base),
                                            WindowColors::secondaryText(MacTheme::ColorScheme::light)}));
}

TEST_F(JobWorkspace, EveryStateOfThePanesHasNamedControls)
{
    MainWindow* window = app->mainWindow();
    const DescribeJobPointer job = selectNewJob(false);
    // Expanded first, so the option pickers are included in the walk.
    editor()->options()->setExpanded(true);
    // Lists interactive elements in the window that have no accessible name; each state must list
    // none.
    EXPECT_EQ(unnamedInteractiveElements(window), QStringList());
    job->setState(DescribeJobState::describing());
    EXPECT_EQ(unnamedInteractiveElements(window), QStringList());
    job->setState(DescribeJobState::failed(QStringLiteral("Nope.")));
    EXPECT_EQ(unnamedInteractiveElements(window), QStringList());
    // Back to ready so describeAllAndWait describes the job again and the result state is walked.
    job->setState(DescribeJobState::ready());
    describeAllAndWait();
    editor()->standards()->setExpanded(true);
    EXPECT_EQ(unnamedInteractiveElements(window), QStringList());
}

#include "JobWorkspaceTests.moc"
