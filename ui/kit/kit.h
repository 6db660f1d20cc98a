// The interface's widget kit in one include.
//
// The kit keeps LVGL's model (a retained tree of objects with parts, states,
// styles and events, laid out with flex, redrawn by invalidated areas) under
// names close to LVGL's, so code written against LVGL's concepts maps call
// for call:
//
//   lv_init, lv_tick_set_cb          Kit(clock)               (clock in ms)
//   lv_timer_handler                 Kit::timer_handler       (returns ms to the next timer)
//   lv_timer_create/_set_period/_delete  Kit::timer_create, Timer::set_period, Kit::timer_delete
//   lv_async_call                    Kit::async_call
//   lv_anim_start / lv_anim_delete   Kit::anim_start(Anim) / Kit::anim_delete(var)
//   lv_anim_path_ease_out, lv_cubic_bezier  anim_path_ease_out, anim_path_bezier / cubic_bezier
//   lv_display_create + buffers      Display(kit, w, h)       (direct mode: one full-size buffer)
//   lv_display_set_resolution        Display::set_resolution
//   flush_cb / lv_display_flush_ready Display::set_flush_cb (gets the redrawn areas)
//   lv_refr_now                      Display::refresh
//   lv_screen_active / lv_screen_load / lv_layer_top  active_screen, load_screen, top_layer
//   lv_indev_create (pointer)        Display::pointer(): set(x, y, pressed), move, press, release
//   lv_indev_search_obj              Display::object_at (deepest_at: clickable or not)
//   lv_indev_get_scroll_obj          Pointer::scrolling; Display::scroll_target for the wheel
//   lv_obj_create                    Obj::create(parent)      (screens: Display::create_screen)
//   lv_label/_image/_switch/_textarea/_arc/_spinner/_bar_create
//                                    Label, Image, Switch, Textarea, Arc, Spinner, Bar ::create
//   lv_obj_delete / _delete_async / _clean   del, delete_async, clean
//   lv_obj_move_foreground / _move_to_index  move_foreground, move_to_index
//   lv_obj_get_child / _get_index / _get_parent / _set_parent  child, index, parent, set_parent
//   lv_obj_set/get_user_data        set_user_data, user_data
//   lv_obj_add/remove/has_flag      add_flag, remove_flag, has_flag (kFlag...)
//   lv_obj_add/remove/has_state     add_state, remove_state, has_state (kState...)
//   lv_obj_set_ext_click_area       set_ext_click_area
//   lv_obj_add_event_cb / _send_event add_event_cb, send_event (EventCode::...; draw-main gets a DrawContext)
//   lv_style_t, lv_obj_add_style     Style, add_style(style, part | state)
//   lv_obj_remove_style_all         remove_style_all
//   lv_obj_set_style_<prop>(v, sel)  set_style_<prop>(v, sel), get_style_<prop>(part)
//   lv_obj_get_style_opa_recursive   opa_recursive
//   lv_obj_set_size/_width/_height/_pos/_align/_align_to/_center  same names
//   LV_SIZE_CONTENT, lv_pct, LV_RADIUS_CIRCLE  kSizeContent, pct(), kRadiusCircle
//   lv_obj_set_flex_flow/_flex_align/_flex_grow  set_flex_flow, set_flex_align, set_flex_grow
//   lv_obj_update_layout, lv_obj_get_coords  update_layout, coords
//   lv_obj_get_content_width/_height content_width, content_height
//   lv_obj_scroll_by / _scroll_to_y / _get_scroll_bottom / _scroll_to_view  same names (vertical)
//   lv_obj_invalidate                invalidate
//   lv_text_get_size                 text_size
//   lv_color_mix                     color_mix
//   lv_draw_rect / _triangle / _arc / _line  draw_rect (RectDesc), fill_triangle, draw_arc,
//                                    draw_line (round ends) (in draw-main handlers: DrawContext's
//                                    canvas and opacity)
//   lv_image_set_src / _set_inner_align (LV_IMAGE_ALIGN_COVER)  Image::set_src (ImageA8 or ImageArgb),
//                                    Image::set_inner_align(ImageAlign::Cover)
//   lv_label_set_text / _set_long_mode (WRAP, CLIP, DOTS)  Label::set_text, set_long_mode
//   lv_textarea_add_text, _delete_char, _delete_char_forward, _cursor_left/_right,
//   _set_cursor_pos (LV_TEXTAREA_CURSOR_LAST), _set_placeholder_text, _set_password_mode,
//   _set_accepted_chars, _set_max_length  Textarea:: same names (kCursorLast)
//   lv_arc_set_rotation/_bg_angles/_range/_value/_mode, lv_bar_set_range/_value,
//   lv_spinner_set_anim_params      Arc, Bar, Spinner:: same names
//
// Lifetimes: the Kit outlives its Displays, a Display its objects (it
// deletes them when it goes). Everything runs on one thread.
//
// Differences worth knowing: objects are owned by their parent (no handles
// outlive deletion; Obj::handle() gives a weak one); scrolling is vertical
// only, by calls or by dragging (no momentum, no elastic ends); an object's
// opacity is multiplied into its drawing instead of being drawn through a
// layer; a percent-sized child adds nothing to a content-sized parent, it
// takes its share of what the others make; no style transitions, no cursor
// blinking, the switch's knob jumps instead of sliding.
#pragma once

#include "ui/kit/canvas.h"
#include "ui/kit/display.h"
#include "ui/kit/draw.h"
#include "ui/kit/font.h"
#include "ui/kit/obj.h"
#include "ui/kit/style.h"
#include "ui/kit/timer.h"
#include "ui/kit/widgets.h"
