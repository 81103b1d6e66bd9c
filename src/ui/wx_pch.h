#pragma once
// Precompiled header of the GUI targets: the wx headers they all use.
#include <wx/wx.h>
#include <wx/artprov.h>
#include <wx/bmpbndl.h>
#include <wx/config.h>
#include <wx/dcbuffer.h>
#include <wx/graphics.h>
#include <wx/listctrl.h>
#include <wx/modalhook.h>
#include <wx/progdlg.h>
#include <wx/simplebook.h>
#include <wx/statusbr.h>
#include <wx/tooltip.h>
