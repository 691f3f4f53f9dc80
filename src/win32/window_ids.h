/* The Win32 window's own resources beyond the two dialogs: the failure box.
   Plain C definitions for the resource script and the code alike. */
#ifndef VARNHOLT_WIN32_WINDOW_IDS_H
#define VARNHOLT_WIN32_WINDOW_IDS_H

#define IDD_FAILURE 103
#define IDC_FAILURE_SAVE 1100 /* "Save Recording...", shown when the desk offers it */
#define IDC_FAILURE_TEXT 1101 /* why, read-only and selectable */

#endif
