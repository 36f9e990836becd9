#include "gui/assets/asset_table.h"

const tarnwick::gui::AssetTable& tw_frontend_table();

namespace tarnwick::gui {

const AssetTable& embedded_assets() { return tw_frontend_table(); }

}  // namespace tarnwick::gui
