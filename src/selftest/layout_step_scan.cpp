// Layout test, Vehicles and Plugins views: "Scan", then the first row
// selected, so that the pictures show cards and the details below them. For
// the Vehicles view the step first puts two add-on packs that share a spawn
// name and a dlclist.xml line for a missing pack into the game folder's mods
// folder, so that the pictures also show the shared-name note and the warning
// row; the Plugins step removes them again.
#include <system_error>

#include <wx/listctrl.h>

#include "selftest/layout_test.h"
#include "selftest/test_files.h"
#include "selftest/test_ops.h"

namespace selftest {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kVehiclesPage = 2;
const char* const kMarker = "LAYOUT_TEST_MODS.txt";

std::string vehiclesMeta(const char* model, const char* gameName) {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CVehicleModelInfo__InitDataList>\n  <InitDatas>\n"
                       "    <Item type=\"CVehicleModelInfo__InitData\">\n      <modelName>") +
           model + "</modelName>\n      <gameName>" + gameName + "</gameName>\n      <handlingId>" + model +
           "</handlingId>\n    </Item>\n  </InitDatas>\n</CVehicleModelInfo__InitDataList>\n";
}

// The packs and the list, written only into a game folder without a mods folder.
void writeExamplePacks(const fs::path& game) {
    std::error_code ec;
    if (fs::exists(game / "mods", ec) && !fs::exists(game / "mods" / kMarker, ec)) return;
    writeTextFile(game / "mods" / kMarker, "written by the layout test; removed again by it\n");
    writeTextFile(game / "mods/update/update.rpf/common/data/dlclist.xml",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SMandatoryPacksData>\n  <Paths>\n"
                  "    <Item>dlcpacks:/layoutcar/</Item>\n    <Item>dlcpacks:/layouttruck/</Item>\n"
                  "    <Item>dlcpacks:/ghostpack/</Item>\n  </Paths>\n</SMandatoryPacksData>\n");
    const fs::path packs = game / "mods/update/x64/dlcpacks";
    writeTextFile(packs / "layoutcar/content.xml", "<?xml version=\"1.0\"?>\n<CDataFileMgr__ContentsOfDataFileXml/>\n");
    writeTextFile(packs / "layoutcar/vehicles.meta", vehiclesMeta("patrol", "Patrol Car"));
    writeTextFile(packs / "layouttruck/content.xml", "<?xml version=\"1.0\"?>\n<CDataFileMgr__ContentsOfDataFileXml/>\n");
    writeTextFile(packs / "layouttruck/vehicles.meta", vehiclesMeta("patrol", "Patrol Truck"));
}

void removeExamplePacks(const fs::path& game) {
    std::error_code ec;
    if (fs::exists(game / "mods" / kMarker, ec)) fs::remove_all(game / "mods", ec);
}

}  // namespace

void layoutScanView(LayoutRun& run, std::size_t page) {
    wxWindow* view = run.page(page);
    if (!view) return;
    if (page == kVehiclesPage)
        writeExamplePacks(run.gameFolder);
    else
        removeExamplePacks(run.gameFolder);
    if (isButtonEnabled(view, "Scan")) {
        pressButtonChecked(view, "Scan", true);
        waitForTaskEnd(view, "scan finished");
    }
    const std::vector<wxListCtrl*> lists = listControlsOf(view);
    if (!lists.empty() && lists.front()->GetItemCount() > 0) {
        const long states = wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED;
        lists.front()->SetItemState(0, states, states);
        ticks(3);
    }
}

}  // namespace selftest
