/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The filter's settings table: keys, labels, ranges, lists, defaults, tooltips and the converter's
 * --help texts. */

#include "settings-table.h"

#include <cstring>

namespace lensfold {

namespace {

/* clang-format off */
#define D_VFORMAT       "What the source shows. Fisheye: two fisheye lens pictures side by side. 180-degree ERP: " \
			"two equirectangular 180-degree eyes side by side. 2D-video: an ordinary flat picture, " \
			"shown as one eye."
// Mono is independent of the picture format: layout_of reports the flat format and mono as
// separate flags, so both can be set at once.
#define D_SFORMAT       "Stereo (LR): both eyes side by side, each filling its own half of the output. " \
			"Mono: the left eye alone. 2D-video has one picture either way, drawn over the whole " \
			"output: there Mono only makes a 2160-line picture 1920 lines high (one eye of a UHD " \
			"side-by-side frame), and the recording is tagged 2D in both."
// Stands beside a per-eye roll: this one value turns both pictures, D_ROLL's comes on top of it
// for one eye.
#define D_ROTATION      "Degrees; positive turns the picture clockwise. Applies to both lens pictures."
// Used by the left and the right row, so the wording has to fit either lens. The rows step by
// 0.001, which on a 3840-pixel frame is 3.84 pixels: detected values are finer than the sheet can
// show, hence the remark on decimals.
#define D_CENTER_X      "Centre of the lens circle across, as a fraction of the frame width " \
			"(0 = left edge, 1 = right edge; a lens in the left half is below 0.5). The eye shows " \
			"only the half of the frame that holds this centre. Detection gives sub-pixel values, " \
			"which the sheet shows to three decimals and keeps in full."
// Shared by both lenses' rows. One step of 0.001 is 2.16 pixels on a 2160-line frame.
#define D_CENTER_Y      "Centre of the lens circle down, as a fraction of the frame height (0 = top, 1 = bottom). " \
			"Detection gives sub-pixel values, which the sheet shows to three decimals and keeps in full."
// By example: with a left centre x of 0.25 and this on, the left lens's circle is at 0.25 + 0.5 =
// 0.75 of the frame width.
#define D_SWAPPED       "For cameras that record the left lens's picture in the right half of the frame (most " \
			"dual-fisheye lenses on full-frame and APS-C bodies). The filter then reads the frame as " \
			"if its halves were exchanged: every left setting (circle, field of view, yaw, pitch, " \
			"roll) describes the left lens, whose circle lies half a frame width to the right of " \
			"its centre x, and every right setting the right lens. Detection and the circles view " \
			"name the circles per lens."
// Measured against the height in both directions. UHD's half is 1920 pixels wide and 2160 high,
// 1920 / 2160 = 0.889; in a 2:1 frame the half is square, so 1 fills it. The rows go up to 2, for
// circles larger than the frame.
#define D_DIAMETER      "Diameter of the lens circle as a fraction of the frame height, across as well as " \
			"down, so the circle is round (1 = as tall as the frame, which in a 2:1 frame fills its " \
			"half; a UHD frame's half is 0.889 frame heights wide). Detection gives sub-pixel values, " \
			"which the sheet shows to three decimals and keeps in full."
// Both rows take whole degrees from 90 to 260 and start at 180.
#define D_FOV           "The lens's field of view across its circle, in degrees (180 for a hemisphere)."
#define D_OUTPUT_SIZE   "The eyes' size before the detail level. As the input: each eye as large as its half " \
			"of the input (a 16:9 camera gives eyes taller than wide, 1920 x 2160 from UHD). " \
			"Square eyes: each eye as high as chosen below and as wide, two side by side in " \
			"stereo: the 2:1 frames (8192 x 4096, 5760 x 2880, 4096 x 2048, 3840 x 1920) that " \
			"VR180 platforms and headsets expect; use them for uploads."
// The first choice is the number 0 in the setting, as the row's help line says; 0 is also the
// row's default and the low end of its range.
#define D_EYE_HEIGHT    "The square eyes' height. As the lenses resolve: 180 degrees at the density of the " \
			"finest lens picture's centre, so that no detail is lost or made up; or one of the " \
			"usual 2:1 frame sizes. The detail level shrinks it further."
// Rounding up to 16 turns 1080, for example, into 1088.
#define D_DETAIL        "Shrinks the output while the centre of each eye keeps the input's pixel density, " \
			"by compressing the periphery. 1 keeps the input size. 2, 3 and 4 keep the central " \
			"90 degrees at full density, 5 and 6 the central 60 degrees. 4 and 5 give the same " \
			"size and differ in the core's share: 4 keeps more of the field sharp, 5 compresses " \
			"its periphery less. Sizes are rounded up to multiples of 16 for the encoder."
// The 360-degree limit comes from the half angle: there theta is 180 at the circle's edge and
// theta / 2 is 90, where the tangent has no finite value and the sine has reached its peak. At the
// sliders' end, 260 degrees, theta / 2 is 65 and both are still well behaved.
#define D_PROJECTION    "How the lens maps the angle theta off its axis to the distance r from the circle's " \
			"centre, scaled so that the circle is where the field of view ends. Equidistant: " \
			"r ~ theta (most VR180 lenses). Equisolid: r ~ 2 sin(theta / 2). Stereographic: " \
			"r ~ 2 tan(theta / 2). All three reach every field of view the sliders offer; a " \
			"stored field of view of 360 degrees or more is beyond the equisolid and stereographic " \
			"lenses, which then show black."
// The order is the one orientation_of composes: Ry Rx Rz acts on a direction with roll first, then
// pitch, then yaw. A change of order there makes this text wrong.
#define D_YAW           "Degrees; turns this eye's view to the right, to correct a lens that looks a little " \
			"to the side. Applied after pitch and roll."
// The sign agrees with orientation_of, whose positive pitch moves the viewing direction up. The
// rows step by 0.01 degrees, so small differences between the eyes can be set.
#define D_PITCH         "Degrees; a positive pitch raises this eye's view. Fractions of a degree between the " \
			"eyes matter: eyes tolerate little vertical disparity."
#define D_ROLL          "Degrees; positive turns this eye's picture clockwise, on top of the fisheye " \
			"rotation that turns both."
#define D_CALIBRATION   "For fitting the lenses only, never for streaming. Lens circles: the input picture " \
			"with each configured circle drawn over it (red left, cyan right; outline, centre cross, " \
			"and the 180-degree ring when the field of view is larger), to align with the picture's " \
			"black surround. Eyes overlaid: both unwarped eyes in one picture, the left in red and " \
			"the right in cyan, with lines every 10 degrees of latitude: colour fringes off the lines " \
			"show vertical disparity, which pitch and roll remove."
// The six are centre x, centre y and diameter of each lens; the fields of view are left for the
// user to set.
#define D_DETECT        "Finds both lens circles in the current picture, from the edge of each lens " \
			"picture's black surround, and sets the six circle settings. Reopen the sheet to see " \
			"the values; the log says what was found, or why nothing was."
// The six are yaw, pitch and roll of each lens. Adding to them, instead of replacing them, lets a
// second run refine the first.
#define D_ALIGN         "Measures the vertical disparity between the two lenses in the current picture, from " \
			"points found in both, and turns the lenses so that only horizontal parallax is left: adds " \
			"to the six orientation settings, so it can be run again. Needs a picture with detail " \
			"at a distance and the circle settings fitted; the log gives the disparity before and " \
			"after, or why nothing was changed."
#define D_ALIGN_LENSES  "Which lenses Align eyes turns to remove the turn it measures between them (the right " \
			"lens's against the left). Both lenses, half each: each lens takes half of that relative " \
			"turn, the right one half forward and the left one half back, so the eyes agree and " \
			"their mean horizon stays where it was; when one lens was level, both now tilt by half. " \
			"Right lens only: the right lens takes the whole turn and the left keeps its orientation " \
			"(for a rig whose left lens is known to be level)."
// The three names are the labels in samplings below, so a label changed there has to change here
// too.
#define D_SAMPLING      "How each output pixel reads the input. Fast: one bilinear tap, the cheapest, with " \
			"aliasing where the periphery is compressed. Balanced: three taps along the pixel's " \
			"footprint, no aliasing. Sharp: a bicubic centre with the same footprint taps, the " \
			"sharpest core, at the highest cost."
#define D_MESH_PATH     "Where the unsquish mesh (a Wavefront OBJ file) is written. .obj is added to a name " \
			"without an extension."
// Belongs to a second row beside mesh_export_path. Both rows start from the same file in the home
// directory and have the mesh_path reaction, so they begin equal and are kept equal.
#define D_MESH_TYPED    "The same path, to type or paste. Changing either field changes both: a path typed " \
			"here is the one the export writes at once, and shows in the field above when the sheet " \
			"is next opened."
#define D_EXPORT_MESH   "Writes the mesh that undoes the detail level's compression, for the current sizes, " \
			"so that a player can show the eyes uncompressed."

// Each item is label, value, number. The value is what setting_item_index compares byte for byte,
// so a respelt one no longer matches what was given under the old spelling. The row has no
// default, so an unknown value gives the first item, fisheye: the order matters here.
constexpr setting_item vformats[]    = {{"Fisheye", "fisheye", format_fisheye}, {"180-degree ERP", "erp", format_erp},
					{"2D-video", "2D", format_flat}};
// Stereo has to stay first: the row has no default, and setting_item_number falls back to the
// first item.
constexpr setting_item sformats[]    = {{"Stereo (LR)", "stereo", layout_stereo}, {"Mono", "mono", layout_mono}};
/* The sheet labels the levels with their sizes (fill_detail_list); these are their keys. */
constexpr setting_item levels[]      = {{nullptr, "1"}, {nullptr, "2"}, {nullptr, "3"},
					{nullptr, "4"}, {nullptr, "5"}, {nullptr, "6"}};
// The row names its default by text, "equidistant", so these can be reordered without changing it;
// respelling that value means changing the row as well.
constexpr setting_item projections[] = {{"Equidistant", "equidistant", projection_equidistant},
					{"Equisolid", "equisolid", projection_equisolid},
					{"Stereographic", "stereographic", projection_stereographic}};
constexpr setting_item views[]       = {{"Off", "off", calibration_off}, {"Lens circles", "circles", calibration_circles},
					{"Eyes overlaid", "overlay", calibration_overlay}};
// The default here is not the first item: an unknown value gives "balanced", found through the
// row's initial text, and not "fast".
constexpr setting_item samplings[]   = {{"Fast", "fast", sampling_fast}, {"Balanced", "balanced", sampling_balanced},
					{"Sharp", "sharp", sampling_sharp}};
// No numbers are given, so these are told apart by value or by index, not through
// setting_item_number.
constexpr setting_item align_shares[] = {{"Both lenses, half each", "split"}, {"Right lens only", "right"}};
constexpr setting_item output_sizes[] = {{"As the input", "input"}, {"Square eyes", "square"}};
// The label carries the file pattern, the value the extension with its dot. mesh_extension_for
// hands out the first item's value to be appended to a path, so it has to remain a bare extension.
constexpr setting_item mesh_files[]  = {{"Wavefront OBJ (*.obj)", ".obj"}};
#define D_FIT_CANVAS    "Sets OBS Studio's canvas (base) and output resolution to this filter's output size, " \
			"so that a recording is the filter's picture pixel for pixel: only such a recording " \
			"is tagged VR180. Refused while streaming or recording. The source itself must sit " \
			"at 0, 0 unscaled (Transform > Reset Transform)."
/* clang-format on */

constexpr setting_range no_range{};
// For rows that are not lists; rows_are_consistent refuses a list row that uses it.
constexpr std::span<const setting_item> no_items{};
constexpr setting_default no_default{};
// Holds neither a number nor a text, just the origin. setting_item_number therefore finds no
// default text for the detail row and gives an unknown level the first item, "1".
constexpr setting_default first_level{default_from::first_detail_level, 0, nullptr};

// A default for number and integer rows; whole numbers such as 180 convert to double. A literal 0
// would fit this overload and the text one equally well and not compile: write 0.0, or no_default
// as the other rows do.
constexpr setting_default initially(double number)
{
	return {default_from::value, number, nullptr};
}

// A default for list rows. The text has to equal the value, not the label, of one of the row's
// items, since setting_item_number looks it up with setting_item_index.
constexpr setting_default initially(const char *text)
{
	return {default_from::value, 0, text};
}

// Takes a bare file name. The directory is not known at compile time, so the origin records that
// it still has to be put in front.
constexpr setting_default in_home(const char *file)
{
	return {default_from::home_directory, 0, file};
}

using enum setting_kind;
using enum setting_scope;
using enum setting_reaction;
using enum setting_id;

} // namespace

/* Ranges are the sheet's; the filter clamps nothing, the converter refuses what lies outside. */
/* clang-format off */
constexpr std::array<setting_row, size_t(setting_id::count)> settings_table = {{
	/* id, key, label, kind, range, items, default,
	   applies to, reaction on the sheet, tooltip, the converter's --help */
	{vformat,           "vformat",                  "Video format",                list,      no_range,             vformats,    no_default,
	 any,            layout,    D_VFORMAT,     "input picture: dual fisheye, 180-degree ERP (two eyes side by side) or 2D"},
	{sformat,           "sformat",                  "Stereo format",               list,      no_range,             sformats,    no_default,
	 any,            layout,    D_SFORMAT,     "output layout: two eyes side by side, or the left eye alone"},
	{rotation,          "fisheye_rotation_degrees", "Fisheye rotation (degrees)",  number,    {-360.0, 360.0, 1.0}, no_items,    no_default,
	 fisheye,        nothing,   D_ROTATION,    "rotation of the lens pictures, degrees (positive turns the output clockwise)"},
	{left_center_x,     "left_circle_center_x",     "Left circle center x",        number,    {0.0, 1.0, 0.001},    no_items,    initially(0.25),
	 fisheye,        nothing,   D_CENTER_X,    "left lens circle centre x, as a fraction of the input width"},
	{left_center_y,     "left_circle_center_y",     "Left circle center y",        number,    {0.0, 1.0, 0.001},    no_items,    initially(0.5),
	 fisheye,        nothing,   D_CENTER_Y,    "left lens circle centre y, as a fraction of the input height"},
	{left_diameter,     "left_circle_diameter",     "Left circle diameter",        number,    {0.0, 2.0, 0.001},    no_items,    initially(1.0),
	 fisheye,        nothing,   D_DIAMETER,    "left lens circle diameter, as a fraction of the input height"},
	{left_fov,          "left_fov_degrees",         "Left fisheye FOV (degrees)",  integer,   {90, 260, 1},         no_items,    initially(180),
	 fisheye,        nothing,   D_FOV,         "left lens field of view, whole degrees"},
	{right_center_x,    "right_circle_center_x",    "Right circle center x",       number,    {0.0, 1.0, 0.001},    no_items,    initially(0.75),
	 fisheye_stereo, nothing,   D_CENTER_X,    "right lens circle centre x"},
	{right_center_y,    "right_circle_center_y",    "Right circle center y",       number,    {0.0, 1.0, 0.001},    no_items,    initially(0.5),
	 fisheye_stereo, nothing,   D_CENTER_Y,    "right lens circle centre y"},
	{right_diameter,    "right_circle_diameter",    "Right circle diameter",       number,    {0.0, 2.0, 0.001},    no_items,    initially(1.0),
	 fisheye_stereo, nothing,   D_DIAMETER,    "right lens circle diameter"},
	{right_fov,         "right_fov_degrees",        "Right fisheye FOV (degrees)", integer,   {90, 260, 1},         no_items,    initially(180),
	 fisheye_stereo, nothing,   D_FOV,         "right lens field of view, whole degrees"},
	{lenses_swapped,    "lenses_swapped",           "Lenses swapped (left lens on the right)", toggle, no_range, no_items, no_default,
	 fisheye,        nothing,   D_SWAPPED,     "the left lens's picture is in the right half; left settings describe the left lens"},
	{output_size,       "output_size",              "Output size",                 list,      no_range,             output_sizes, initially("input"),
	 eyes,           layout,    D_OUTPUT_SIZE, "the eyes' size: as the input gives them, or square eyes of --eye-height"},
	{eye_height,        "eye_height",               "Square eye height",           size_list, {0, 8192, 16},        no_items,    no_default,
	 square_eyes,    layout,    D_EYE_HEIGHT,  "square eyes' height in pixels; 0: as high as the lenses resolve"},
	{detail,            "detail",                   "Detail level",                list,      no_range,             levels,      first_level,
	 any,            layout,    D_DETAIL,      "detail level: 1 keeps the input size, 2 to 6 shrink the periphery ever more"},
	{projection,        "lens_projection",          "Lens projection",             list,      no_range,             projections, initially("equidistant"),
	 fisheye,        nothing,   D_PROJECTION,  "how the lenses map angles to the circle"},
	{left_yaw,          "left_yaw_degrees",         "Left lens yaw (degrees)",     number,    {-30.0, 30.0, 0.01},  no_items,    no_default,
	 fisheye,        nothing,   D_YAW,         "left lens orientation: yaw, degrees (turns the view right)"},
	{left_pitch,        "left_pitch_degrees",       "Left lens pitch (degrees)",   number,    {-30.0, 30.0, 0.01},  no_items,    no_default,
	 fisheye,        nothing,   D_PITCH,       "left lens pitch, degrees (raises the view)"},
	{left_roll,         "left_roll_degrees",        "Left lens roll (degrees)",    number,    {-30.0, 30.0, 0.01},  no_items,    no_default,
	 fisheye,        nothing,   D_ROLL,        "left lens roll, degrees (turns the picture clockwise)"},
	{right_yaw,         "right_yaw_degrees",        "Right lens yaw (degrees)",    number,    {-30.0, 30.0, 0.01},  no_items,    no_default,
	 fisheye_stereo, nothing,   D_YAW,         "right lens yaw"},
	{right_pitch,       "right_pitch_degrees",      "Right lens pitch (degrees)",  number,    {-30.0, 30.0, 0.01},  no_items,    no_default,
	 fisheye_stereo, nothing,   D_PITCH,       "right lens pitch"},
	{right_roll,        "right_roll_degrees",       "Right lens roll (degrees)",   number,    {-30.0, 30.0, 0.01},  no_items,    no_default,
	 fisheye_stereo, nothing,   D_ROLL,        "right lens roll"},
	{calibration_view,  "calibration_view",         "Calibration view",            list,      no_range,             views,       initially("off"),
	 fisheye,        nothing,   D_CALIBRATION, "draw the lens circles over the input, or both eyes overlaid, for fitting"},
	{detect_circles,    "detect_circles",           "Detect lens circles",         button,    no_range,             no_items,    no_default,
	 fisheye,        nothing,   D_DETECT,      nullptr},
	{align_eyes,        "align_eyes",               "Align eyes",                  button,    no_range,             no_items,    no_default,
	 fisheye_stereo, nothing,   D_ALIGN,       nullptr},
	{align_eyes_lenses, "align_eyes_lenses",        "Align eyes turns",            list,      no_range,             align_shares, initially("split"),
	 fisheye_stereo, nothing,   D_ALIGN_LENSES, "which lenses --align-eyes turns: half each (split) or the right one alone (right)"},
	{align_status,      "align_eyes_status",        "",                            status,    no_range,             no_items,    no_default,
	 fisheye_stereo, nothing,   nullptr,       nullptr},
	{sampling,          "sampling",                 "Sampling",                    list,      no_range,             samplings,   initially("balanced"),
	 any,            nothing,   D_SAMPLING,    "how output pixels read the input"},
	{mesh_export_path,  "mesh_export_path",         "Unsquish mesh file",          save_path, no_range,             mesh_files,  in_home("unsquish.obj"),
	 any,            mesh_path, D_MESH_PATH,   nullptr},
	{mesh_export_typed, "mesh_export_path_typed",   "Unsquish mesh file (typed)",  text,      no_range,             no_items,    in_home("unsquish.obj"),
	 any,            mesh_path, D_MESH_TYPED,  nullptr},
	{export_mesh,       "export_mesh",              "Export unsquish mesh",        button,    no_range,             no_items,    no_default,
	 any,            nothing,   D_EXPORT_MESH, nullptr},
	{export_status,     "mesh_export_status",       "",                            status,    no_range,             no_items,    no_default,
	 any,            nothing,   nullptr,       nullptr},
	{fit_canvas,        "fit_canvas",               "Fit the canvas to this output", button,  no_range,             no_items,    no_default,
	 any,            nothing,   D_FIT_CANVAS,  nullptr},
	{canvas_status,     "fit_canvas_status",        "",                            status,    no_range,             no_items,    no_default,
	 any,            nothing,   nullptr,       nullptr},
	{renderer_status,   "renderer_status",          "",                            status,    no_range,             no_items,    no_default,
	 any,            nothing,   nullptr,       nullptr},
}};
/* clang-format on */

namespace {

/* Each row sits at its id; a list has items, a number or an integer a range; every value setting
 * has a --help line and nothing else has one. */
constexpr bool rows_are_consistent()
{
	// Walks by index and not by element, because the position itself is checked against the row's
	// id.
	for (size_t i = 0; i < settings_table.size(); i++) {
		const setting_row &row = settings_table[i];
		// A size_list counts as ranged although it is shown as a list: eye_height has {0, 8192,
		// 16} and no items, which is why the check for items below asks for the kind list alone.
		const bool ranged = row.kind == number || row.kind == integer || row.kind == size_list;
		// A step above 0 marks a real range, so the comparison catches both a number row without
		// one and a list, toggle or button that was given one. An id with no row leaves a blank
		// row at the table's end, whose id does not match its position. The last test works both
		// ways as well: a value setting without a help line fails, and so does a button or status
		// with one.
		if (size_t(row.id) != i || ranged != (row.range.step > 0) || (row.kind == list && row.items.empty()) ||
		    is_value_setting(row.kind) != (row.help != nullptr))
			return false;
	}
	return true;
}
// Evaluated by the compiler, so a misplaced or incomplete row stops the build instead of showing
// up in the sheet. A new setting_id needs its row at the same position as in the enumeration.
static_assert(rows_are_consistent());

} // namespace

// Searches the table in order for an exact, case-sensitive key. The result points into the
// constant table: it stays valid for the whole run and is not the caller's to free. An unknown or
// null key gives null, which callers have to check.
const setting_row *find_setting(const char *key)
{
	for (const setting_row &row : settings_table) {
		// The key is tested first because strcmp must not be given a null pointer.
		if (key && strcmp(row.key, key) == 0)
			return &row;
	}
	return nullptr;
}

// The position of the item whose value equals the text, or -1 when none does, which includes every
// row without items. It compares values, not labels: for the projection row "equisolid" gives 1
// and "Equisolid" gives -1.
int32_t setting_item_index(const setting_row &row, const char *value)
{
	for (size_t i = 0; i < row.items.size(); i++) {
		// A null value is compared as the empty string, so it takes the same path as any text that
		// names no item.
		if (strcmp(value ? value : "", row.items[i].value) == 0)
			return static_cast<int32_t>(i);
	}
	return -1;
}

// Turns a list setting's text into its item's number in three stages: the item named by the value,
// else the item named by the row's default, else the first. For the sampling row "sharp" gives
// sampling_sharp, and null or an unknown word sampling_balanced. The row must have items, since
// the last stage reads the first one unchecked; the result does not tell a fallback from a match.
int32_t setting_item_number(const setting_row &row, const char *value)
{
	int32_t i = setting_item_index(row, value);
	// The initial text names an item just when the default is a value: for a home-directory
	// default it is a file name, and for the first detail level there is none.
	if (i < 0 && row.initial.from == default_from::value)
		i = setting_item_index(row, row.initial.text);
	// Still negative when the default named no item either; the test comes before the cast, which
	// would turn -1 into a huge index.
	return row.items[i < 0 ? 0 : size_t(i)].number;
}

// Derives the layout flags from the two settings' texts. Each text may be null or unknown, since
// setting_item_number falls back: with both null the result is fisheye, stereo.
input_layout layout_of(const char *vformat, const char *sformat)
{
	// The parameters hide the enumerators of the same names that the using-declarations bring in,
	// so the ids have to be written with setting_id:: here.
	const int32_t format = setting_item_number(setting(setting_id::vformat), vformat);
	const bool mono = setting_item_number(setting(setting_id::sformat), sformat) == layout_mono;
	// Filled by position, so the order has to follow input_layout's members. One number is
	// compared with three different formats, so at most one of the first three flags is set; mono
	// is independent of them.
	return {format == format_fisheye, format == format_erp, format == format_flat, mono};
}

// The extension to append to a mesh path, or an empty string when nothing is to be added:
// "/tmp/eyes" gives ".obj", "/tmp/eyes.ply" gives "". The path must not be null. The result is a
// constant string that the caller does not free.
const char *mesh_extension_for(const char *path)
{
	// Looks at the part after the last slash alone, so that a dot in a directory does not count:
	// "/tmp/v1.2/eyes" still gets its extension.
	const char *name = strrchr(path, '/');
	name = name ? name + 1 : path;
	// A leading dot marks a hidden file and not an extension: ".eyes" becomes ".eyes.obj".
	const bool has_extension = strchr(name, '.') && name[0] != '.';
	// A path that ends in a slash, or is empty, has no name to extend and is left as it is, so a
	// directory does not turn into a file called ".obj".
	return has_extension || !*name ? "" : setting(setting_id::mesh_export_path).items[0].value;
}

} // namespace lensfold
