// The address types of an explicit destination and the PDU types and
// formats of the transport, session and authentication headers, as the
// stack's layers build and read them.
#pragma once

#include <cstdint>

// Address types of the explicit destination.
constexpr uint8_t TAVRO_AT_TURNAROUND = 0;
constexpr uint8_t TAVRO_AT_SUBNET_NODE = 1;
constexpr uint8_t TAVRO_AT_UNIQUE_ID = 2;
constexpr uint8_t TAVRO_AT_BROADCAST = 3;
constexpr uint8_t TAVRO_AT_BCAST_REQUEST = 127;
constexpr uint8_t TAVRO_AT_GROUP = 128;

// PDU types of the transport and session headers.
constexpr uint8_t TAVRO_TPDU_ACKD = 0;
constexpr uint8_t TAVRO_TPDU_UNACKD_RPT = 1;
constexpr uint8_t TAVRO_TPDU_ACK = 2;
constexpr uint8_t TAVRO_TPDU_REMINDER = 4;
constexpr uint8_t TAVRO_TPDU_REMMSG = 5;
constexpr uint8_t TAVRO_SPDU_REQUEST = 0;
constexpr uint8_t TAVRO_SPDU_RESPONSE = 2;
constexpr uint8_t TAVRO_AUTH_CHALLENGE = 0;
constexpr uint8_t TAVRO_AUTH_REPLY = 2;
// PDU formats (frame byte 1 bits 5-4).
constexpr uint8_t TAVRO_PDU_TPDU = 0;
constexpr uint8_t TAVRO_PDU_SPDU = 1;
constexpr uint8_t TAVRO_PDU_AUTH = 2;
constexpr uint8_t TAVRO_PDU_APDU = 3;
