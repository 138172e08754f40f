// The media platform as the program sees it: our own declarations of the platform's calls,
// records and constants, named as the media pipeline uses them. On the unit the platform's
// libraries stand behind these calls; on a PC the emulated board does.
//
//   mpp_types.h  MppChn, module ids, result codes 0xA0MM8xxx, payload types, pixel formats
//   mpp_sys.h    system (configuration, bindings, memory zones, physical mapping) and
//                video-buffer pools (VbConf)
//   mpp_video.h  video frames, VI capture, VPSS processing groups, VENC encoder channels
//                (VencChnAttr, VencStream and its VencPack array), VDEC decoder channels,
//                RGN overlay regions
//   mpp_vo.h     video output (device, layer, windows, write-back) and the HDMI transmitter
//   mpp_audio.h  AI, AO, AENC, ADEC and the audio codec plug-in registration
//
// Every call returns 0 on success or a result code of the form 0xA0MM8xxx (MM the module),
// unless its comment says otherwise. Records without pointers have the unit's exact word
// layout (checked by static_assert); records with pointers keep the unit's field order.
#pragma once

#include "port/mpp/mpp_types.h"
#include "port/mpp/mpp_sys.h"
#include "port/mpp/mpp_video.h"
#include "port/mpp/mpp_vo.h"
#include "port/mpp/mpp_audio.h"
