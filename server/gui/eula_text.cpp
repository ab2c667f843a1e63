/*
 * Holds the whole licence text as one compile-time constant and hands it out through a single
 * function. The constant sits in an unnamed namespace, so other code can reach it only through
 * engine_eula_text(). Nothing is read from disk, built at start-up or changed while the program
 * runs, so there is no order of calls to keep and no failure to handle. Changing the agreement
 * means changing the literal and building again.
 */
#include "server/gui/eula_text.h"

namespace telmora {

namespace {

// A raw string literal: everything up to the closing delimiter is text, including blank lines,
// quotes and parentheses, so a code comment or a backslash escape put inside would be shown to the
// user as typed. The text starts right after the opening parenthesis, so it has no leading blank
// line, and it ends with one line break. The summary and the chapters run in parallel: points 1 to
// 6 match sections 1.1 to 1.6, and points 7 to 15 match 2.1 to 2.9. A point added, moved or
// reworded needs the same done to its section.
constexpr std::string_view kEulaText = R"EULA(Telmora is made by the Telmora maintainers. Please read this agreement before you use Telmora Engine. It is written to be short and plain; where it is short, the plain meaning holds.

# Telmora End-User Licence Agreement

## Summary

By pressing Accept you agree to the following.

1. You will use Telmora only for lawful purposes and in line with the terms of the data sources you reach through it.

2. You will not use Telmora to overload, disrupt or attack the open data archive, the Telmora cloud services or any other system.

3. You will not try to get around the limits Telmora places on downloads, and you will stop a job when Telmora asks you to.

4. You will not misrepresent collections, tags or results made with Telmora as the work or the endorsement of others.

5. You will keep any credentials Telmora gives you to yourself and use them only through Telmora.

6. You will respect the licences of the open-source components shipped with Telmora.

7. You understand that Telmora is provided as is, without any warranty.

8. You understand that Telmora downloads large files and uses a lot of disk space, memory and processor time.

9. You understand that the open data archive and the Telmora cloud services may change, slow down or stop at any time.

10. You understand that Telmora records the progress of your jobs and, when you enable it, sends error logs to the maintainers.

11. You understand that collections you make may be listed publicly with the name of the observed object.

12. You understand that results shown by Telmora are not verified discoveries.

13. You understand that the maintainers may update this agreement, and that a new version will be shown to you again.

14. You understand that you may stop using Telmora at any time.

15. You understand that this agreement ends if you break it.

# Chapter 1: Things you will and won't do

## 1.1 Lawful use

You will use Telmora only in ways that the law of your place of residence and the terms of every data source reached through Telmora allow. If you are not sure whether a use is allowed, do not make it.

## 1.2 No disruption

You will not use Telmora, or any part of it, to send requests to the open data archive or to the Telmora cloud services faster or in larger numbers than Telmora does on its own. You will not run automated tools against those services through Telmora, and you will not try to reach data or services that Telmora does not offer to you.

## 1.3 Download limits

Telmora limits how many downloads run at the same time and may ask you to stop or wait. You will not change, patch or work around those limits, and you will not run more copies of Telmora at once to get more downloads.

## 1.4 Honest results

Collections and tags you make with Telmora may be shared. You will describe them truthfully, you will not present them as the work of others, and you will not claim that the maintainers or the data providers endorse them.

## 1.5 Credentials

Some features of Telmora use credentials that Telmora obtains for you. You will not copy them out of Telmora, share them or use them with other programs.

## 1.6 Open-source components

Telmora is built with open-source components, each under its own licence, listed in the About window. Those licences apply to those components in addition to this agreement, and nothing here limits the rights they give you.

# Chapter 2: Things you understand

## 2.1 No warranty

Telmora is provided as is. To the extent the law allows, the maintainers give no warranty of any kind, express or implied, including fitness for a particular purpose, and accept no liability for any loss arising from its use.

## 2.2 Use of your computer

Processing radio telescope recordings takes large downloads, a lot of disk space, memory and processor time, and may take many hours. Telmora checks the free disk space as it works, but you are responsible for keeping enough room and for the data on your computer.

## 2.3 Availability of services

The open data archive and the Telmora cloud services are run by others or on a best-effort basis. They may change, slow down, limit you or stop without notice, and Telmora may then be unable to list, download or process data.

## 2.4 Records of your jobs

While you are logged in, Telmora records the progress of your jobs and the parameters you chose in the Telmora cloud services, so that the maintainers can keep the services running. When you enable alpha logs, Telmora also sends its error and critical log lines to the maintainers. These records carry an anonymous identity, not your name.

## 2.5 Public collections

Collections you make may be listed in the Telmora public catalogue, together with the name of the observed object, the time and frequency range and the processing options.

## 2.6 Not a discovery

A signal shown by Telmora is not a verified detection. Most signals in radio telescope recordings come from human-made transmitters or from the instruments themselves.

## 2.7 Changes to this agreement

The maintainers may update this agreement. When they do, Telmora asks you to accept the new version before you go on.

## 2.8 Ending your use

You may stop using Telmora at any time by closing it and removing it from your computer. Collections and records already shared stay where they are.

## 2.9 Ending this agreement

This agreement ends automatically if you break it. You must then stop using Telmora.
)EULA";

}  // namespace

// Returns a pointer and a length, not a copy. The characters are a string literal and live as long
// as the program, so the caller may keep the view and must not free or modify what it points to.
// The constant is ready before any code runs, so a call is fine even while other static objects
// are being built, and calls from several threads only read.
std::string_view engine_eula_text() { return kEulaText; }

}  // namespace telmora
