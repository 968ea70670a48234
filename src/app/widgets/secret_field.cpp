/*
 * Lets ImGui edit a SecretText in its own buffer and clears the copies ImGui makes on the way. The
 * field runs with copy and cut keys withheld, grows the buffer through a callback, and notes
 * itself as owner of ImGui's shared edit state while it is active. Once per frame a later call
 * compares that owner with the active widget and wipes the state after focus has moved on; a
 * second call does so at once. Freed ImGui blocks are wiped by the allocator pair, which has to be
 * installed before ImGui allocates anything.
 */
#include "app/widgets/secret_field.hpp"

#include <algorithm>
#include <cstdlib>
#include <malloc.h>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/widgets/ui_recorder.hpp"
#include "secrets/secret_memory.hpp"
#include "util/text.hpp"

namespace kelvara {
namespace {

// The secret field whose text ImGui's edit state may still hold.
ImGuiID g_secret_owner = 0;

// Must stay plain malloc: wiping_free asks malloc_usable_size for the block's length and returns
// it with free.
void* wiping_alloc(std::size_t size, void*) { return std::malloc(size); }

// ImGui's vectors free their old copy when they grow; wipe the whole block, not only the
// part ImGui used.
void wiping_free(void* block, void*) {
    if (!block) return;
    // The usable size can exceed the size asked for, so it covers the whole block without a stored
    // length.
    wipe(block, malloc_usable_size(block));
    std::free(block);
}

// Goes by Capacity, not Size, because a vector that shrank still holds old characters behind its
// end.
template <class T>
void wipe_vector(ImVector<T>& vector) {
    if (vector.Data) wipe(vector.Data, static_cast<std::size_t>(vector.Capacity) * sizeof(T));
}

// Wipes from element `keep` to the capacity: capacity 64 and keep 10 clear the last 54 elements.
// The clamp makes an out-of-range `keep` harmless.
template <class T>
void wipe_vector_tail(ImVector<T>& vector, int keep) {
    keep = std::clamp(keep, 0, vector.Capacity);
    if (vector.Data && keep < vector.Capacity)
        wipe(vector.Data + keep, static_cast<std::size_t>(vector.Capacity - keep) * sizeof(T));
}

void reset_undo(ImStb::STB_TexteditState& stb) {
    // Zeroing alone would not leave a valid empty state: the redo stack grows down from the end of
    // its arrays, so its two positions must be set to the array sizes afterwards.
    wipe(&stb.undostate, sizeof stb.undostate);
    stb.undostate.undo_point = 0;
    stb.undostate.redo_point = STB_TEXTEDIT_UNDOSTATECOUNT;
    stb.undostate.undo_char_point = 0;
    stb.undostate.redo_char_point = STB_TEXTEDIT_UNDOCHARCOUNT;
}

// Wiping comes before clear(), which frees the blocks and sets their capacity to 0. Clearing the
// ID detaches the state, so ImGui loads the text anew when a field is next activated.
void wipe_edit_state(ImGuiInputTextState& state) {
    wipe_vector(state.TextW);
    wipe_vector(state.TextA);
    wipe_vector(state.InitialTextA);
    state.TextW.clear();
    state.TextA.clear();
    state.InitialTextA.clear();
    reset_undo(state.Stb);
    state.CurLenW = state.CurLenA = 0;
    state.TextAIsValid = false;
    state.ID = 0;
}

// Another field took the edit state over: what it did not overwrite is still ours.
void wipe_edit_state_leftovers(ImGuiInputTextState& state) {
    // The extra element keeps the new field's terminating zero, which it still needs.
    wipe_vector_tail(state.TextW, state.CurLenW + 1);
    wipe_vector_tail(state.TextA, state.CurLenA + 1);
    wipe_vector_tail(state.InitialTextA, state.InitialTextA.Size);
    reset_undo(state.Stb);
}

// Typed characters wait here before a field takes them. resize(0) empties the queue but keeps its
// block, hence the wipe first.
void wipe_character_queue() {
    auto& queue = ImGui::GetIO().InputQueueCharacters;
    wipe_vector(queue);
    queue.resize(0);
}

// Lives on the stack of secret_field and is reached by the callback through UserData, so it is
// valid during that one ImGui call.
struct FieldContext {
    SecretText* text;
    std::size_t max_chars;
};

// Serves two events: growing the buffer, and refusing characters beyond the limit, where returning
// 1 drops the character.
int field_callback(ImGuiInputTextCallbackData* data) {
    auto* field = static_cast<FieldContext*>(data->UserData);
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        // A fresh buffer each time: reserve_for_edit wipes and frees the old one.
        const std::size_t wanted = std::max<std::size_t>(static_cast<std::size_t>(data->BufSize),
                                                         field->text->edit_capacity() * 2);
        field->text->reserve_for_edit(wanted);
        // The old buffer is gone after reserve_for_edit, and ImGui goes on writing through these
        // two values, so both must be replaced. A request for 40 bytes at capacity 32 reserves 64.
        data->Buf = field->text->edit_buffer();
        data->BufSize = static_cast<int>(field->text->edit_capacity());
        return 0;
    }
    if (data->EventFlag == ImGuiInputTextFlags_CallbackCharFilter && field->max_chars > 0) {
        const ImGuiInputTextState& state = GImGui->InputTextState;
        // Typing replaces the selection, so selected characters do not count: with a limit of 8, a
        // full field with 3 selected counts as 5 and accepts a key. The selection may run
        // backwards, hence abs.
        const int selected = std::abs(state.Stb.select_end - state.Stb.select_start);
        const auto length = static_cast<std::size_t>(std::max(0, state.CurLenW - selected));
        return length >= field->max_chars ? 1 : 0;
    }
    return 0;
}

// Copy and cut shortcuts of this frame, taken out while the field runs and put back after it.
class ClipboardKeysWithheld {
public:
    ClipboardKeysWithheld() {
        ImGuiIO& io = ImGui::GetIO();
        // AltGr arrives as Ctrl+Alt on many layouts and types characters, so it is not taken for a
        // shortcut.
        const bool shortcut = io.KeyCtrl && !io.KeyAlt;
        if (shortcut) {
            withhold(ImGuiKey_C);
            withhold(ImGuiKey_X);
            withhold(ImGuiKey_Insert);
        }
        // Shift+Delete is the older shortcut for cut.
        if (io.KeyShift && !io.KeyCtrl && !io.KeyAlt) withhold(ImGuiKey_Delete);
    }
    // Puts the saved state back so that widgets drawn later in the frame still see the keys.
    ~ClipboardKeysWithheld() {
        ImGuiIO& io = ImGui::GetIO();
        for (int i = 0; i < count_; ++i) {
            io.KeysDown[keys_[i].index] = keys_[i].down;
            io.KeysDownDuration[keys_[i].index] = keys_[i].duration;
        }
    }
    ClipboardKeysWithheld(const ClipboardKeysWithheld&) = delete;
    ClipboardKeysWithheld& operator=(const ClipboardKeysWithheld&) = delete;

private:
    struct Key {
        // Position in KeysDown, not the ImGuiKey value.
        int index;
        bool down;
        float duration;
    };
    void withhold(ImGuiKey key) {
        ImGuiIO& io = ImGui::GetIO();
        const int index = io.KeyMap[key];
        // Unmapped keys have index -1; keys that are not down need no saving.
        if (index < 0 || index >= IM_ARRAYSIZE(io.KeysDown) || !io.KeysDown[index]) return;
        keys_[count_++] = {index, io.KeysDown[index], io.KeysDownDuration[index]};
        io.KeysDown[index] = false;
        // A negative duration is how ImGui marks a key that is up.
        io.KeysDownDuration[index] = -1.0f;
    }
    // Ctrl withholds at most three keys and Shift one, and the two cases exclude each other, so
    // four slots suffice.
    Key keys_[4]{};
    int count_ = 0;
};

}  // namespace

void install_wiping_allocator() { ImGui::SetAllocatorFunctions(wiping_alloc, wiping_free, nullptr); }

// Draws the field, then syncs `text`, records the item and takes ownership of the edit state if
// the field is active.
bool secret_field(const char* label, SecretText& text, const SecretFieldOptions& options) {
    FieldContext context{&text, options.max_chars};
    ImGuiInputTextFlags flags = ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_NoUndoRedo;
    if (options.masked) flags |= ImGuiInputTextFlags_Password;
    if (options.max_chars > 0) flags |= ImGuiInputTextFlags_CallbackCharFilter;
    if (options.enter_returns_true) flags |= ImGuiInputTextFlags_EnterReturnsTrue;

    // Good until the ImGui call below; the resize callback may free this buffer, so `buffer` must
    // not be used afterwards.
    char* buffer = text.edit_buffer();
    const int capacity = static_cast<int>(text.edit_capacity());
    const std::size_t before = text.size();
    bool result;
    {
        // The inner scope ends right after the widget, which is when the keys are restored.
        ClipboardKeysWithheld withheld;
        const float width = options.width < 0 ? ImGui::CalcItemWidth() : options.width;
        if (options.rows > 0) {
            const float height = ImGui::GetTextLineHeight() * static_cast<float>(options.rows) +
                                 ImGui::GetStyle().FramePadding.y * 2;
            // The password flag is removed, so a multi-line field shows its text in clear even
            // when `masked` is set.
            result = ImGui::InputTextMultiline(label, buffer, static_cast<std::size_t>(capacity), {width, height},
                                               flags & ~ImGuiInputTextFlags_Password, field_callback, &context);
        } else {
            ImGui::SetNextItemWidth(width);
            result = ImGui::InputTextWithHint(label, options.hint, buffer, static_cast<std::size_t>(capacity), flags,
                                              field_callback, &context);
        }
    }
    const ImGuiID id = ImGui::GetItemID();
    const bool active = ImGui::IsItemActive();
    record_last_item(ItemKind::Field, label);
    // ImGui wrote straight into the buffer, so this must come before size() is compared below.
    text.sync_after_edit();
    if (active) {
        g_secret_owner = id;
        // Comes after the widget, which has already read its characters; earlier, the input would
        // be lost.
        wipe_character_queue();
    }
    if (!options.enter_returns_true) return result || text.size() != before;
    return result;
}

// Waits until the remembered field is no longer active. If the edit state still carries its ID,
// the whole state is wiped; if another field took it over, just the parts that field does not use.
void wipe_inactive_secret_field_state() {
    ImGuiContext* g = GImGui;
    if (!g || g_secret_owner == 0 || g->ActiveId == g_secret_owner) return;
    if (g->InputTextState.ID == g_secret_owner)
        wipe_edit_state(g->InputTextState);
    else
        wipe_edit_state_leftovers(g->InputTextState);
    // Without an owner, later frames return at the first check.
    g_secret_owner = 0;
}

void wipe_secret_field_state() {
    ImGuiContext* g = GImGui;
    if (!g) return;
    // Focus is dropped first, or ImGui would go on editing a state that has just been emptied. The
    // check for 0 matters because an unused state has ID 0 as well.
    if (g->ActiveId != 0 && g->ActiveId == g->InputTextState.ID) ImGui::ClearActiveID();
    wipe_edit_state(g->InputTextState);
    wipe_character_queue();
    g_secret_owner = 0;
}

}  // namespace kelvara
